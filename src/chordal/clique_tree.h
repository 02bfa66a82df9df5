// Clique trees of sparse PSD cones: the pattern of a cone is extended to a
// chordal one by a symbolic Cholesky factorisation under a minimum-degree
// ordering, and the supernodes of its factor become the cliques. Host code,
// run once when a solver is built.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace zerbal {

// Stands for "no index": the root clique's parent, a slack row carrying no
// user row.
inline constexpr std::int64_t kNoIndex = std::numeric_limits<std::int64_t>::max();
// Parent of a clique that has been merged into its parent.
inline constexpr std::int64_t kMergedAway = kNoIndex - 1;

using IndexList = std::vector<std::int64_t>;

// Position of entry (i, j), i <= j, in a packed upper triangle by columns.
inline std::int64_t svecIndex(std::int64_t i, std::int64_t j) {
  return j * (j + 1) / 2 + i;
}

// Strictly lower triangle of the Cholesky factor of the reordered pattern, by
// columns; perm maps elimination steps to vertices of the cone's matrix.
struct SymbolicAnalysis {
  IndexList L_colptr;
  IndexList L_rowidx;
  IndexList perm;
  std::int64_t k = 0;
};

struct CliqueTree {
  std::vector<IndexList> residual;
  // Children before parents, children of a clique in ascending order, root last.
  IndexList order;
  IndexList parent;
  std::vector<IndexList> children;
  IndexList vertex_order;
  std::vector<IndexList> separator;
  // |residual| + |separator| of the clique at each position of order.
  std::optional<IndexList> clique_sizes;
  std::int64_t clique_count = 0;

  // Numbers the vertices so that residuals are consecutive ranges in order,
  // and composes perm with that renumbering.
  void renumberVertices(IndexList& perm);
};

struct DecomposedPsdCone : CliqueTree {
  // Final vertex number to row and column of the cone's matrix.
  IndexList perm;
  // Ordinal among the user's PSD slack cones.
  std::int64_t psd_index = 0;
};

// One bit per slack row: rows that A touches, plus those the mask marks; all
// rows without a mask.
std::vector<bool> mark_nonzero_rows(const std::int64_t* colptr, const std::int64_t* rowidx,
                                    std::int64_t n, std::int64_t m, const std::uint8_t* mask);

// Appends the cone's clique tree when its pattern (bits in svec order) is
// sparse enough to split into two or more cliques.
void decompose_psd_cone(std::vector<DecomposedPsdCone>& decomposed, std::vector<bool> bits,
                        std::int64_t k, std::int64_t psd_index);

SymbolicAnalysis symbolic_analysis(const IndexList& colptr, const IndexList& rowidx,
                                   std::int64_t k);

void minimum_degree_ordering(const IndexList& colptr, const IndexList& rowidx, std::int64_t k,
                             IndexList& perm, IndexList& iperm);

void symbolic_factorization(std::int64_t k, const IndexList& colptr, const IndexList& rowidx,
                            const IndexList& parent, const IndexList& counts, IndexList& L_colptr,
                            IndexList& L_rowidx);

CliqueTree build_clique_tree(const IndexList& L_colptr, const IndexList& L_rowidx, std::int64_t k);

void find_supernodes(const IndexList& vertexParent, const IndexList& vertexOrder,
                     const IndexList& counts, CliqueTree& tree, IndexList& cliqueParent);

void topological_tree_order(IndexList& out, const IndexList& parent,
                            std::vector<IndexList>& children, std::int64_t live);

void insert_sorted_unique(IndexList& list, std::int64_t value);

}  // namespace zerbal
