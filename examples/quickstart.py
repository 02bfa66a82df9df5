"""First steps with _zerbal_cuda: which device will solve your problems."""
import _zerbal_cuda as zc

print(zc.__doc__)
print("version:", zc.__version__)
print("devices:", zc.device_count())
print("current device:", zc.get_device(), "-", zc.get_device_name(zc.get_device()))
