"""The README as a new user meets it: its Python blocks, pasted in order into
one interactive interpreter, run without an error."""
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# An interactive interpreter fed line by line, as a paste feeds it (a blank
# line ends an indented block); the first error ends the session.
PASTE = r"""
import code
import sys


class Paste(code.InteractiveConsole):
    def showtraceback(self):
        super().showtraceback()
        sys.exit(1)

    def showsyntaxerror(self, filename=None, **kwargs):
        super().showsyntaxerror(filename)
        sys.exit(1)


console = Paste()
for line in sys.stdin.read().splitlines():
    console.push(line)
console.push("")
"""


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.S | re.M)


def test_readme_python_blocks_run_pasted_in_order_into_one_interpreter():
    blocks = python_blocks()
    assert len(blocks) >= 3
    run = subprocess.run([sys.executable, "-c", PASTE], input="\n\n".join(blocks),
                         capture_output=True, text=True, timeout=600, cwd=README.parent)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("True\n"), run.stdout    # every problem of the first block solved
