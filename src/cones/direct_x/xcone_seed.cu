#include <algorithm>

#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_seed.h"
#include "core/cone_tables.h"

namespace zerbal {

namespace {

// Packed upper entry k = j(j+1)/2 + i (i <= j) lies on the diagonal when
// i = j. j comes from the floating-point root, corrected by one either way.
__device__ bool packedDiagonal(std::int64_t k) {
  auto j = static_cast<std::int64_t>(floor((sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0));
  if (j * (j + 1) / 2 > k) --j;
  if (j * (j + 1) / 2 + j < k) ++j;
  return k - j * (j + 1) / 2 == j;
}

// Entry k of the identity in the storage form of a cone of this kind and d
// indices.
__device__ double identityEntry(std::int64_t kind, std::int64_t d, std::int64_t k) {
  if (isKind(kind, XConeKind::Nonneg)) return 1.0;
  const bool soc = isKind(kind, XConeKind::SOC);
  if (d >= kLargeConeSize && (soc || isKind(kind, XConeKind::GenPower))) {
    return soc && k == 0 ? 0.5 : 1.0;
  }
  return packedDiagonal(k) ? 1.0 : 0.0;
}

// One block per problem, the threads striding over the slots.
template <auto kernel, class... Args>
void launchSlotBlocks(std::int64_t batch, std::int64_t slot_count, cudaStream_t stream,
                      Args... args) {
  if (batch < 1 || slot_count < 1) return;
  launch<kernel>(xconeProblemGrid(batch), xconeBlockFor(slot_count), 0, stream, args...);
}

}  // namespace

__global__ void snapshot_kkt_at_xcone_slots_kernel(const double* kkt_values, double* snapshot,
                                                   const std::int64_t* slots, std::int64_t nnz_k,
                                                   std::int64_t slot_count) {
  const std::int64_t b = blockIdx.x;
  const double* kb = kkt_values + b * nnz_k;
  double* sb = snapshot + b * slot_count;
  for (std::int64_t t = threadIdx.x; t < slot_count; t += blockDim.x) sb[t] = kb[slots[t]];
}

void snapshot_kkt_at_xcone_slots(const double* kkt_values, double* snapshot,
                                 const std::int64_t* slots, std::int64_t batch, std::int64_t nnz_k,
                                 std::int64_t slot_count, cudaStream_t stream) {
  launchSlotBlocks<snapshot_kkt_at_xcone_slots_kernel>(batch, slot_count, stream, kkt_values,
                                                       snapshot, slots, nnz_k, slot_count);
}

__global__ void refresh_xcone_hs_kernel(double* kkt_values, const double* hess,
                                        const double* snapshot, const std::int64_t* slots,
                                        std::int64_t nnz_k, std::int64_t slot_count) {
  const std::int64_t b = blockIdx.x;
  double* kb = kkt_values + b * nnz_k;
  const double* hb = hess + b * slot_count;
  const double* sb = snapshot + b * slot_count;
  for (std::int64_t t = threadIdx.x; t < slot_count; t += blockDim.x) kb[slots[t]] = sb[t] + hb[t];
}

void refresh_xcone_hs(double* kkt_values, const double* hess, const double* snapshot,
                      const std::int64_t* slots, std::int64_t batch, std::int64_t nnz_k,
                      std::int64_t slot_count, cudaStream_t stream) {
  launchSlotBlocks<refresh_xcone_hs_kernel>(batch, slot_count, stream, kkt_values, hess, snapshot,
                                            slots, nnz_k, slot_count);
}

__global__ void refresh_xcone_sparse_expansion_kernel(
    double* kkt_values, const double* soc_u, const double* soc_v, const double* eta,
    const std::int64_t* sizes, const std::int64_t* large_soc_index,
    const std::int64_t* large_soc_offsets, const std::int64_t* sorted_positions,
    const std::int64_t* offsets, const std::int64_t* u_slots, const std::int64_t* v_slots,
    const std::int64_t* expansion_diag_slots, std::int64_t nnz_k, std::int64_t num_dir_cones,
    std::int64_t xcone_large_soc_total) {
  const std::int64_t b = blockIdx.x;
  double* kb = kkt_values + b * nnz_k;
  const double* ub = soc_u + b * xcone_large_soc_total;
  const double* vb = soc_v + b * xcone_large_soc_total;
  for (std::int64_t c = threadIdx.x; c < num_dir_cones; c += blockDim.x) {
    const std::int64_t large = large_soc_index[c];
    if (large < 0) continue;
    const double e2 = eta[b * num_dir_cones + c] * eta[b * num_dir_cones + c];
    const std::int64_t f = large_soc_offsets[c];
    const std::int64_t* ranked = sorted_positions + offsets[c];
    // The columns run down the x rows in ascending index order; rank r
    // carries the u and v entries of the cone position that owns that index.
    for (std::int64_t r = 0; r < sizes[c]; ++r) {
      const std::int64_t q = ranked[r];
      kb[v_slots[f + r]] = e2 * vb[f + q];
      kb[u_slots[f + r]] = e2 * ub[f + q];
    }
    kb[expansion_diag_slots[2 * large]] = e2;
    kb[expansion_diag_slots[2 * large + 1]] = -e2;
  }
}

void refresh_xcone_sparse_expansion(
    double* kkt_values, const double* soc_u, const double* soc_v, const double* eta,
    const std::int64_t* sizes, const std::int64_t* large_soc_index,
    const std::int64_t* large_soc_offsets, const std::int64_t* sorted_positions,
    const std::int64_t* offsets, const std::int64_t* u_slots, const std::int64_t* v_slots,
    const std::int64_t* expansion_diag_slots, std::int64_t batch, std::int64_t nnz_k,
    std::int64_t num_dir_cones, std::int64_t xcone_large_soc_total,
    std::int64_t num_xcone_large_soc, cudaStream_t stream) {
  if (batch < 1 || num_xcone_large_soc < 1) return;
  const dim3 block(static_cast<unsigned>(
      std::max<std::int64_t>(1, std::min<std::int64_t>(num_dir_cones, kXconeThreads))));
  launch<refresh_xcone_sparse_expansion_kernel>(
      xconeProblemGrid(batch), block, 0, stream, kkt_values, soc_u, soc_v, eta, sizes,
      large_soc_index, large_soc_offsets, sorted_positions, offsets, u_slots, v_slots,
      expansion_diag_slots, nnz_k, num_dir_cones, xcone_large_soc_total);
}

__global__ void seed_xcone_Hs_identity_kernel(
    double* hess, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* hess_offsets, double* soc_u, double* soc_v,
    const std::int64_t* large_soc_offsets, std::int64_t num_dir_cones,
    std::int64_t xcone_hess_total, std::int64_t xcone_large_soc_total, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t c = xconeConeIndex();
  if (b >= batch || c >= num_dir_cones) return;
  const std::int64_t kind = kinds[c];
  const std::int64_t d = sizes[c];
  double* hc = hess + b * xcone_hess_total + hess_offsets[c];
  const std::int64_t count = hess_offsets[c + 1] - hess_offsets[c];
  for (std::int64_t k = threadIdx.x; k < count; k += blockDim.x) hc[k] = identityEntry(kind, d, k);
  if (!isKind(kind, XConeKind::SOC) || d < kLargeConeSize) return;
  const std::int64_t at = b * xcone_large_soc_total + large_soc_offsets[c];
  for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
    soc_u[at + i] = i == 0 ? 0.7071067811865476 : 0.0;
    soc_v[at + i] = 0.0;
  }
}

void seed_xcone_Hs_identity(double* hess, const std::int64_t* kinds, const std::int64_t* sizes,
                            const std::int64_t* hess_offsets, double* soc_u, double* soc_v,
                            const std::int64_t* large_soc_offsets, std::int64_t batch,
                            std::int64_t num_dir_cones, std::int64_t xcone_hess_total,
                            std::int64_t xcone_large_soc_total, cudaStream_t stream) {
  if (batch < 1 || num_dir_cones < 1 || xcone_hess_total < 1) return;
  launch<seed_xcone_Hs_identity_kernel>(xconeConeGrid(num_dir_cones, batch), dim3(kXconeThreads), 0,
                                        stream, hess, kinds, sizes, hess_offsets, soc_u, soc_v,
                                        large_soc_offsets, num_dir_cones, xcone_hess_total,
                                        xcone_large_soc_total, batch);
}

void seed_xcone_identity(Cones& cones, cudaStream_t stream) {
  if (cones.num_dir_cones < 1 || cones.xcone_total < 1) return;
  seed_xcone_Hs_identity(cones.xcone_hess.data(), cones.d_xcone_kinds, cones.d_xcone_sizes,
                         cones.d_xcone_hess_offsets, cones.xcone_soc_u.data(),
                         cones.xcone_soc_v.data(), cones.d_xcone_large_soc_offsets,
                         cones.setup_batch_size, cones.num_dir_cones, cones.xcone_hess_total,
                         cones.xcone_large_soc_total, stream);
  cones.xcone_w.setConstant(1.0, stream);
  cones.xcone_lambda.setConstant(1.0, stream);
  cones.xcone_eta.setConstant(1.0, stream);
  if (cones.num_xcone_genpow < 1) return;
  // Left over from a previous solve these would reach the KKT matrix through
  // the generalized power expansion columns of the first factorisation.
  for (BatchedVector* v : {&cones.xcone_genpow_p, &cones.xcone_genpow_q, &cones.xcone_genpow_r,
                           &cones.xcone_genpow_pd_values, &cones.xcone_genpow_pd_coeffs}) {
    v->setConstant(0.0, stream);
  }
}

}  // namespace zerbal
