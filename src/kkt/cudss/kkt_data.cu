// KKTData construction from the host layout, and destruction.
#include <new>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "kkt/cudss/kkt_data.h"

namespace zerbal {
namespace {

// The maps throw std::bad_alloc when the device is out of memory; the sign,
// position and backup arrays report every allocation failure as
// std::runtime_error with the runtime's text.
enum class OnAllocFailure { BadAlloc, RuntimeError };

template <class T>
DevicePtr<T> allocateDevice(std::size_t count, OnAllocFailure policy) {
  if (count == 0) return nullptr;
  void* ptr = nullptr;
  const cudaError_t error = take_reported_error(cudaMalloc(&ptr, count * sizeof(T)));
  if (error == cudaErrorMemoryAllocation && policy == OnAllocFailure::BadAlloc) {
    throw std::bad_alloc();
  }
  if (error != cudaSuccess) throw std::runtime_error(cudaGetErrorString(error));
  return DevicePtr<T>(static_cast<T*>(ptr));
}

// A device copy of a host list, queued on the stream; null for an empty list.
template <class T>
DevicePtr<T> upload(const std::vector<T>& host, cudaStream_t stream,
                    OnAllocFailure policy = OnAllocFailure::BadAlloc) {
  DevicePtr<T> table = allocateDevice<T>(host.size(), policy);
  if (table) {
    cudaMemcpyAsync(table.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice,
                    stream);
  }
  return table;
}

void synchronize(cudaStream_t stream) {
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
}

}  // namespace

KKTData::KKTData(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                 const std::int64_t* pRowOffsets, const std::int64_t* pColIndices,
                 double pivot_epsilon, std::int64_t nnzP, const std::int64_t* aRowOffsets,
                 const std::int64_t* aColIndices, std::int64_t nnzA, const Cones& cones,
                 std::int32_t ir_steps, bool pivot_enable, cudaStream_t stream,
                 std::int64_t max_lu_nnz)
    : KKTData(buildKKTLayout(n, m, batchSize, pRowOffsets, pColIndices, nnzP, aRowOffsets,
                             aColIndices, nnzA, cones),
              batchSize, pivot_epsilon, ir_steps, pivot_enable, stream, max_lu_nnz) {}

KKTData::KKTData(const KKTLayout& layout, std::int64_t batchSize, double pivot_epsilon,
                 std::int32_t ir_steps, bool pivot_enable, cudaStream_t stream,
                 std::int64_t max_lu_nnz)
    : kkt(layout.order(), layout.order(), layout.nnz, batchSize),
      n(layout.n),
      m(layout.m),
      n_expansion(layout.p),
      batch_size(batchSize),
      max_lu_nnz(max_lu_nnz),
      pivot_enable(pivot_enable),
      ir_steps(ir_steps),
      pivot_epsilon(pivot_epsilon) {
  kkt.uploadStructure(layout.rowOffsets.data(), layout.colIndices.data(), stream);
  synchronize(stream);
  uploadMaps(layout, stream);
  reg_delta.emplace(1, batch_size);
  if (!layout.xconeSlot.empty()) {
    xcone_snapshot.emplace(static_cast<std::int64_t>(layout.xconeSlot.size()), batch_size);
    xcone_snapshot->setConstant(0.0, stream);
  }
  initCudss(stream, max_lu_nnz);
}

void KKTData::uploadMaps(const KKTLayout& layout, cudaStream_t stream) {
  x_diag_slot = upload(layout.xDiagSlot, stream);
  con_diag_slot = upload(layout.conDiagSlot, stream);
  synchronize(stream);
  p_to_k = upload(layout.pToK, stream);
  a_to_k = upload(layout.aToK, stream);
  synchronize(stream);

  soc_hess_slot = upload(layout.socHess, stream);
  exp_hess_slot = upload(layout.expHess, stream);
  pow_hess_slot = upload(layout.powHess, stream);
  psd_hess_slot = upload(layout.psdHess, stream);
  genpow_hess_slot = upload(layout.genpowHess, stream);
  soc_u_slot = upload(layout.socU, stream);
  soc_v_slot = upload(layout.socV, stream);
  soc_expansion_diag_slot = upload(layout.socExpansionDiag, stream);
  genpow_q_slot = upload(layout.genpowQ, stream);
  genpow_r_slot = upload(layout.genpowR, stream);
  genpow_p_slot = upload(layout.genpowP, stream);
  genpow_expansion_diag_slot = upload(layout.genpowExpansionDiag, stream);
  for (int k = 0; k < 6; ++k) genpow_pd_slot[k] = upload(layout.genpowPd[k], stream);
  xcone_soc_u_slot = upload(layout.xsocU, stream);
  xcone_soc_v_slot = upload(layout.xsocV, stream);
  xcone_expansion_diag_slot = upload(layout.xconeExpansionDiag, stream);
  xcone_genpow_q_slot = upload(layout.xgenpowQ, stream);
  xcone_genpow_r_slot = upload(layout.xgenpowR, stream);
  xcone_genpow_p_slot = upload(layout.xgenpowP, stream);
  for (int k = 0; k < 6; ++k) xcone_genpow_pd_slot[k] = upload(layout.xgenpowPd[k], stream);
  synchronize(stream);

  xcone_slot = upload(layout.xconeSlot, stream, OnAllocFailure::RuntimeError);
  diag_sign = upload(layout.diagSign, stream, OnAllocFailure::RuntimeError);
  diag_pos = upload(layout.diagPos, stream, OnAllocFailure::RuntimeError);
  diag_backup = allocateDevice<double>(static_cast<std::size_t>(order() * batch_size),
                                       OnAllocFailure::RuntimeError);
  synchronize(stream);
}

KKTData::~KKTData() {
  // The library's objects may still be in use by queued work.
  if (cudss_ready) report_cuda_error(cudaDeviceSynchronize(), __FILE__, __LINE__);
}

std::size_t KKTData::memoryUsage() const {
  const std::int64_t N = order();
  return static_cast<std::size_t>(8 * (N + 1 + n + m + (batch_size + 3) * kkt.nnz));
}

}  // namespace zerbal
