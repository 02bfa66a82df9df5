#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "kkt/block_tridiagonal.h"

namespace zerbal {

namespace {

// Rows of A longer (or, in the natural order, wider) than this would make the
// pair graph quadratic in their length.
constexpr std::int64_t kMaxRowSpan = 255;

using Neighbours = std::vector<std::vector<std::int32_t>>;

bool conesAllowStructure(const Cones& cones) {
  return cones.num_so_cones == 0 && cones.num_exp_cones == 0 && cones.num_power_cones == 0 &&
         cones.num_psd_cones == 0 && cones.num_gen_power_cones == 0 && cones.num_dir_cones == 0 &&
         cones.num_zero_cones > 0;
}

bool rowsPassSpanTest(std::int64_t m, const std::int64_t* Arowptr, const std::int64_t* Acol,
                      bool reorder) {
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t begin = Arowptr[i], end = Arowptr[i + 1];
    if (end - begin < 2) continue;
    if (reorder) {
      if (end - begin > kMaxRowSpan) return false;
      continue;
    }
    const auto [lo, hi] = std::minmax_element(Acol + begin, Acol + end);
    if (*hi - *lo > kMaxRowSpan) return false;
  }
  return true;
}

void sortUnique(Neighbours& adj) {
  for (auto& list : adj) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

Neighbours buildCouplingGraph(std::int32_t n, std::int64_t m, const std::int64_t* Prowptr,
                              const std::int64_t* Pcol, const std::int64_t* Arowptr,
                              const std::int64_t* Acol) {
  Neighbours adj(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int64_t k = Prowptr[i]; k < Prowptr[i + 1]; ++k) {
      const auto j = static_cast<std::int32_t>(Pcol[k]);
      adj[i].push_back(j);
      if (j != i) adj[j].push_back(i);
    }
  }
  for (std::int64_t r = 0; r < m; ++r) {
    for (std::int64_t a = Arowptr[r]; a < Arowptr[r + 1]; ++a) {
      for (std::int64_t b = Arowptr[r]; b < Arowptr[r + 1]; ++b) {
        if (Acol[a] != Acol[b]) adj[Acol[a]].push_back(static_cast<std::int32_t>(Acol[b]));
      }
    }
  }
  sortUnique(adj);
  return adj;
}

// Range maxima of the reaches in O(log n) per query: a bottom-up segment tree
// of 2n entries.
class ReachTable {
 public:
  explicit ReachTable(const Neighbours& adj)
      : n_(static_cast<std::int32_t>(adj.size())), tree_(2 * adj.size()) {
    for (std::int32_t v = 0; v < n_; ++v) tree_[n_ + v] = adj[v].empty() ? v : adj[v].back();
    for (std::int32_t v = n_ - 1; v >= 1; --v) tree_[v] = std::max(tree_[2 * v], tree_[2 * v + 1]);
  }

  // Largest reach over vertices [begin, end), end > begin.
  std::int32_t maxReach(std::int32_t begin, std::int32_t end) const {
    std::int32_t best = std::numeric_limits<std::int32_t>::min();
    for (std::int64_t l = begin + std::int64_t{n_}, r = end + std::int64_t{n_}; l < r;
         l >>= 1, r >>= 1) {
      if (l & 1) best = std::max(best, tree_[l++]);
      if (r & 1) best = std::max(best, tree_[--r]);
    }
    return best;
  }

 private:
  std::int32_t n_;
  std::vector<std::int32_t> tree_;
};

// The partition whose first block has `first` vertices: every next boundary
// covers the largest reach of the block before it. A coupling (u, v), u < v,
// has v <= reach(u), which the next boundary passes, so no coupling spans more
// than two neighbouring blocks and the candidate needs no further edge check.
std::vector<std::int32_t> candidateSizes(const ReachTable& reach, std::int32_t n,
                                         std::int32_t first) {
  std::vector<std::int32_t> sizes{first};
  std::int32_t start = 0, boundary = first;
  while (boundary < n) {
    const std::int32_t r = reach.maxReach(start, boundary);
    const std::int32_t next = r < boundary ? boundary + 1 : r + 1;
    sizes.push_back(next - boundary);
    start = boundary;
    boundary = next;
  }
  return sizes;
}

// Among the partitions into at least three blocks, the one with the smallest
// largest block, and of equal ones the one with the smallest first block;
// empty when there is none.
std::vector<std::int32_t> searchPartition(const Neighbours& adj) {
  const auto n = static_cast<std::int32_t>(adj.size());
  std::vector<std::int32_t> result;
  if (n <= 1) return result;
  const ReachTable reach(adj);
  std::int32_t best = std::numeric_limits<std::int32_t>::max();
  for (std::int32_t first = 1; first < n; ++first) {
    std::vector<std::int32_t> sizes = candidateSizes(reach, n, first);
    if (sizes.size() < 3) continue;
    const std::int32_t largest = *std::max_element(sizes.begin(), sizes.end());
    if (largest < best) {
      result = std::move(sizes);
      best = largest;
      if (first >= largest) break;
    } else if (first >= best) {
      break;
    }
  }
  return result;
}

std::int32_t largestBlock(const std::vector<std::int32_t>& sizes) {
  return sizes.empty() ? std::numeric_limits<std::int32_t>::max()
                       : *std::max_element(sizes.begin(), sizes.end());
}

// Reverse Cuthill-McKee: entry k is the vertex placed at position k.
std::vector<std::int32_t> reverseCuthillMcKee(const Neighbours& adj) {
  const auto n = static_cast<std::int32_t>(adj.size());
  std::vector<std::int32_t> degree(adj.size());
  for (std::int32_t v = 0; v < n; ++v) {
    const auto& list = adj[v];
    degree[v] = static_cast<std::int32_t>(list.size()) -
                static_cast<std::int32_t>(std::binary_search(list.begin(), list.end(), v));
  }
  std::vector<std::int32_t> byDegree(adj.size());
  std::iota(byDegree.begin(), byDegree.end(), 0);
  std::stable_sort(byDegree.begin(), byDegree.end(),
                   [&](std::int32_t a, std::int32_t b) { return degree[a] < degree[b]; });

  std::vector<char> visited(adj.size(), 0);
  std::vector<std::int32_t> order;
  order.reserve(adj.size());
  std::vector<std::int32_t> gathered;
  std::size_t nextSeed = 0;
  while (order.size() < adj.size()) {
    while (visited[byDegree[nextSeed]]) ++nextSeed;
    std::size_t head = order.size();
    order.push_back(byDegree[nextSeed]);
    visited[byDegree[nextSeed]] = 1;
    // order doubles as the queue: its tail past head is still to be expanded.
    for (; head < order.size(); ++head) {
      const std::int32_t v = order[head];
      gathered.clear();
      for (const std::int32_t u : adj[v]) {
        if (u != v && !visited[u]) {
          visited[u] = 1;
          gathered.push_back(u);
        }
      }
      std::stable_sort(gathered.begin(), gathered.end(),
                       [&](std::int32_t a, std::int32_t b) { return degree[a] < degree[b]; });
      order.insert(order.end(), gathered.begin(), gathered.end());
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

Neighbours renumber(const Neighbours& adj, const std::vector<std::int32_t>& perm) {
  std::vector<std::int32_t> position(adj.size());
  for (std::size_t k = 0; k < perm.size(); ++k) position[perm[k]] = static_cast<std::int32_t>(k);
  Neighbours out(adj.size());
  for (std::size_t p = 0; p < perm.size(); ++p) {
    for (const std::int32_t u : adj[perm[p]]) out[p].push_back(position[u]);
  }
  sortUnique(out);
  return out;
}

}  // namespace

std::vector<std::int32_t> detect_block_tridiagonal(std::int64_t n, std::int64_t m,
                                                   const std::int64_t* Prowptr,
                                                   const std::int64_t* Pcol, std::int64_t /*nnzP*/,
                                                   const std::int64_t* Arowptr,
                                                   const std::int64_t* Acol, std::int64_t /*nnzA*/,
                                                   const Cones& cones, bool reorder,
                                                   std::vector<std::int32_t>* permutation) {
  if (permutation) permutation->clear();
  if (!conesAllowStructure(cones) || n <= 5 || n > std::numeric_limits<std::int32_t>::max()) {
    return {};
  }
  if (!rowsPassSpanTest(m, Arowptr, Acol, reorder)) return {};

  const Neighbours adj =
      buildCouplingGraph(static_cast<std::int32_t>(n), m, Prowptr, Pcol, Arowptr, Acol);
  std::vector<std::int32_t> natural = searchPartition(adj);
  if (!natural.empty() && largestBlock(natural) <= kNaturalBlockCutoff) return natural;
  if (!reorder) return natural;

  std::vector<std::int32_t> order = reverseCuthillMcKee(adj);
  std::vector<std::int32_t> permuted = searchPartition(renumber(adj, order));
  if (permuted.empty() || largestBlock(permuted) >= largestBlock(natural)) return natural;
  if (permutation) *permutation = std::move(order);
  return permuted;
}

}  // namespace zerbal
