/*
 * Finds the chordal structure of a sparse PSD cone's pattern. decompose_psd_cone builds the
 * upper-triangle pattern with the diagonal forced in, orders it by minimum degree, computes the
 * elimination tree, column counts and symbolic factor, and groups vertices into fundamental
 * supernodes whose head columns give the cliques. The clique tree is shrunk by merging cliques
 * whose separator is as large as their parent's clique. It is then renumbered so each residual is
 * a run of consecutive vertices in leaf-to-root order, and stored with the permutation to matrix
 * indices. Trees are parent arrays with sorted child lists; topological_tree_order is rerun
 * whenever parents change, since later steps read order.
 */
#include "chordal/clique_tree.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace zerbal {
namespace {

bool contains(const IndexList& sorted, std::int64_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Builds compressed columns from (row, column) entries, rows ascending.
void compressColumns(std::int64_t k,
                     const std::vector<std::pair<std::int64_t, std::int64_t>>& entries,
                     IndexList& colptr, IndexList& rowidx) {
  // Counting sort by column; row order within a column comes from the final per-column sort.
  colptr.assign(k + 1, 0);
  for (const auto& [row, col] : entries) ++colptr[col + 1];
  std::partial_sum(colptr.begin(), colptr.end(), colptr.begin());
  rowidx.assign(entries.size(), 0);
  IndexList next(colptr.begin(), colptr.end() - 1);
  for (const auto& [row, col] : entries) rowidx[next[col]++] = row;
  for (std::int64_t j = 0; j < k; ++j)
    std::sort(rowidx.begin() + colptr[j], rowidx.begin() + colptr[j + 1]);
}

// Links the roots of the elimination forest other than the last vertex to
// their successor, so that the factor describes one tree rooted at k - 1.
void joinForest(std::int64_t k, IndexList& L_colptr, IndexList& L_rowidx) {
  bool anyRoot = false;
  // A column other than the last with no below-diagonal entries is a root of the elimination
  // forest.
  for (std::int64_t r = 0; r + 1 < k; ++r) anyRoot |= L_colptr[r] == L_colptr[r + 1];
  if (!anyRoot) return;
  IndexList colptr(k + 1, 0);
  IndexList rowidx;
  rowidx.reserve(L_rowidx.size() + k);
  for (std::int64_t r = 0; r < k; ++r) {
    if (r + 1 < k && L_colptr[r] == L_colptr[r + 1]) {
      // The root gets the single entry r + 1, which becomes its parent; r + 1 > r keeps the factor
      // lower triangular. For k = 3 with column 0 empty, column 0 gets row 1.
      rowidx.push_back(r + 1);
    } else {
      rowidx.insert(rowidx.end(), L_rowidx.begin() + L_colptr[r],
                    L_rowidx.begin() + L_colptr[r + 1]);
    }
    colptr[r + 1] = static_cast<std::int64_t>(rowidx.size());
  }
  L_colptr = std::move(colptr);
  L_rowidx = std::move(rowidx);
}

// The first qualifying clique whose parent's clique lies inside its own, or -1.
std::int64_t findContainedParent(const CliqueTree& t) {
  // order runs from leaves to root and holds only live cliques, so the first hit is the earliest
  // qualifying clique in that order.
  for (std::int64_t v : t.order) {
    const std::int64_t u = t.parent[v];
    if (u == kNoIndex) continue;
    const auto parentSize = std::int64_t(t.residual[u].size() + t.separator[u].size());
    const auto overlap = std::int64_t(t.separator[v].size());
    // The product is zero when v's separator has as many vertices as the parent's whole clique, or
    // when v has no residual vertices left.
    if ((parentSize - overlap) * std::int64_t(t.residual[v].size()) == 0) return v;
  }
  return -1;
}

void mergeIntoParent(CliqueTree& t, std::int64_t v) {
  const std::int64_t u = t.parent[v];
  // The parent takes over v's residual vertices and v's children; v is marked kMergedAway so
  // compactCliques drops it.
  for (std::int64_t x : t.residual[v]) insert_sorted_unique(t.residual[u], x);
  t.residual[v].clear();
  t.separator[v].clear();
  for (std::int64_t child : t.children[v]) t.parent[child] = u;
  t.parent[v] = kMergedAway;
  auto& siblings = t.children[u];
  // v is in its parent's sorted child list, so lower_bound finds it.
  siblings.erase(std::lower_bound(siblings.begin(), siblings.end(), v));
  for (std::int64_t child : t.children[v]) insert_sorted_unique(siblings, child);
  t.children[v].clear();
}

void compactCliques(CliqueTree& t) {
  const auto count = std::int64_t(t.residual.size());
  // Live cliques keep their relative order and get the numbers 0 to live - 1; parent links are
  // translated, and children and order are rebuilt from them.
  IndexList newNumber(count, -1);
  std::int64_t live = 0;
  for (std::int64_t c = 0; c < count; ++c)
    if (!t.residual[c].empty() && t.parent[c] != kMergedAway) newNumber[c] = live++;
  CliqueTree out;
  out.vertex_order = std::move(t.vertex_order);
  out.residual.resize(live);
  out.separator.resize(live);
  out.parent.assign(live, kNoIndex);
  out.children.resize(live);
  for (std::int64_t c = 0; c < count; ++c) {
    const std::int64_t nc = newNumber[c];
    if (nc < 0) continue;
    out.residual[nc] = std::move(t.residual[c]);
    out.separator[nc] = std::move(t.separator[c]);
    const std::int64_t p = t.parent[c];
    if (p != kNoIndex && p != kMergedAway && newNumber[p] >= 0) out.parent[nc] = newNumber[p];
  }
  for (std::int64_t c = 0; c < live; ++c)
    if (out.parent[c] != kNoIndex) insert_sorted_unique(out.children[out.parent[c]], c);
  out.clique_count = live;
  topological_tree_order(out.order, out.parent, out.children, live);
  t = std::move(out);
}

// Merges every clique whose parent's clique it contains, then renumbers the
// live cliques consecutively.
void mergeContainedCliques(CliqueTree& t) {
  std::int64_t live = t.clique_count;
  // Each merge changes parents, so the order is recomputed before the next search; the loop stops
  // when no clique qualifies or one clique is left.
  while (live > 1) {
    topological_tree_order(t.order, t.parent, t.children, live);
    const std::int64_t v = findContainedParent(t);
    if (v < 0) break;
    mergeIntoParent(t, v);
    --live;
  }
  compactCliques(t);
}

}  // namespace

void insert_sorted_unique(IndexList& list, std::int64_t value) {
  // Keeps list ascending without duplicates; a value already present is ignored.
  const auto it = std::lower_bound(list.begin(), list.end(), value);
  if (it == list.end() || *it != value) list.insert(it, value);
}

std::vector<bool> mark_nonzero_rows(const std::int64_t* colptr, const std::int64_t* rowidx,
                                    std::int64_t n, std::int64_t m, const std::uint8_t* mask) {
  std::vector<bool> bits(m, false);
  for (std::int64_t e = 0; e < colptr[n]; ++e) bits[rowidx[e]] = true;
  for (std::int64_t i = 0; i < m; ++i)
    if (mask == nullptr || mask[i] != 0) bits[i] = true;
  return bits;
}

void minimum_degree_ordering(const IndexList& colptr, const IndexList& rowidx, std::int64_t k,
                             IndexList& perm, IndexList& iperm) {
  // adj holds the off-diagonal graph of the pattern as sorted neighbour lists; an entry given in
  // both triangles still yields one edge.
  std::vector<IndexList> adj(k);
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t e = colptr[j]; e < colptr[j + 1]; ++e) {
      const std::int64_t i = rowidx[e];
      if (i == j) continue;
      insert_sorted_unique(adj[i], j);
      insert_sorted_unique(adj[j], i);
    }
  }
  perm.assign(k, 0);
  iperm.assign(k, 0);
  std::vector<bool> eliminated(k, false);
  for (std::int64_t s = 0; s < k; ++s) {
    std::int64_t v = -1;
    // Picks an uneliminated vertex of least current degree, the lowest index on ties; this scan
    // makes the ordering quadratic in k.
    for (std::int64_t c = 0; c < k; ++c)
      if (!eliminated[c] && (v < 0 || adj[c].size() < adj[v].size())) v = c;
    // perm[s] is the vertex eliminated at step s; iperm is its inverse.
    perm[s] = v;
    iperm[v] = s;
    eliminated[v] = true;
    // Eliminating v joins its remaining neighbours into a clique: each loses v and gains the
    // others, which is the fill that later degrees count.
    const IndexList neighbours = std::move(adj[v]);
    adj[v].clear();
    for (std::size_t a = 0; a < neighbours.size(); ++a) {
      const std::int64_t u = neighbours[a];
      adj[u].erase(std::lower_bound(adj[u].begin(), adj[u].end(), v));
      for (std::size_t b = a + 1; b < neighbours.size(); ++b) {
        const std::int64_t w = neighbours[b];
        if (contains(adj[u], w)) continue;
        insert_sorted_unique(adj[u], w);
        insert_sorted_unique(adj[w], u);
      }
    }
  }
}

void symbolic_factorization(std::int64_t k, const IndexList& colptr, const IndexList& rowidx,
                            const IndexList& parent, const IndexList& counts, IndexList& L_colptr,
                            IndexList& L_rowidx) {
  L_colptr.assign(k + 1, 0);
  // Column x of L gets exactly counts[x] slots, so counts must be the true column counts. Rows
  // arrive in ascending r, so each column's rows end up ascending.
  for (std::int64_t j = 0; j < k; ++j) L_colptr[j + 1] = L_colptr[j] + counts[j];
  L_rowidx.assign(L_colptr[k], 0);
  IndexList next(L_colptr.begin(), L_colptr.end() - 1);
  std::vector<bool> marked(k, false);
  IndexList path;
  for (std::int64_t r = 1; r < k; ++r) {
    path.clear();
    for (std::int64_t e = colptr[r]; e < colptr[r + 1]; ++e) {
      // Column r of the upper pattern lists rows x <= r. Walking the elimination tree up from each
      // such x, stopping at r or at a vertex already on this row's path, gives the row subtree of
      // r. Each vertex on it has a nonzero L(r, x).
      for (std::int64_t x = rowidx[e]; x != -1 && x < r && !marked[x]; x = parent[x]) {
        marked[x] = true;
        path.push_back(x);
      }
    }
    // Unmarking only the visited vertices resets marked for the next row in time proportional to
    // the path.
    for (std::int64_t x : path) {
      L_rowidx[next[x]++] = r;
      marked[x] = false;
    }
  }
}

SymbolicAnalysis symbolic_analysis(const IndexList& colptr, const IndexList& rowidx,
                                   std::int64_t k) {
  SymbolicAnalysis out;
  out.k = k;
  IndexList iperm;
  minimum_degree_ordering(colptr, rowidx, k, out.perm, iperm);

  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  entries.reserve(rowidx.size());
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t e = colptr[j]; e < colptr[j + 1]; ++e) {
      // Each entry is moved into elimination order and kept in the upper triangle, as the smaller
      // index in the column of the larger.
      const std::int64_t a = iperm[rowidx[e]], b = iperm[j];
      entries.emplace_back(std::min(a, b), std::max(a, b));
    }
  }
  IndexList pcolptr, prowidx;
  compressColumns(k, entries, pcolptr, prowidx);

  IndexList parent(k, -1), counts(k, 0), mark(k, -1);
  // Elimination tree and column counts in one pass. For row r, each walk from an entry x climbs
  // until it meets a vertex already marked for r; an unset parent along the way becomes r, and
  // every vertex passed gains one below-diagonal count.
  for (std::int64_t r = 0; r < k; ++r) {
    mark[r] = r;
    for (std::int64_t e = pcolptr[r]; e < pcolptr[r + 1]; ++e) {
      for (std::int64_t x = prowidx[e]; mark[x] != r; x = parent[x]) {
        if (parent[x] == -1) parent[x] = r;
        ++counts[x];
        mark[x] = r;
      }
    }
  }
  symbolic_factorization(k, pcolptr, prowidx, parent, counts, out.L_colptr, out.L_rowidx);
  // After the join every column below the last has an entry, which build_clique_tree reads as the
  // parent.
  joinForest(k, out.L_colptr, out.L_rowidx);
  return out;
}

void topological_tree_order(IndexList& out, const IndexList& parent,
                            std::vector<IndexList>& children, std::int64_t live) {
  const auto count = std::int64_t(parent.size());
  // Nodes not reached from the root keep live + 1, sort after the others and are cut off when live
  // < count.
  IndexList number(count, live + 1);
  // The root is the first node whose parent is kNoIndex; nodes marked kMergedAway are not taken as
  // roots.
  const auto root = std::find(parent.begin(), parent.end(), kNoIndex) - parent.begin();
  IndexList stack{root};
  std::int64_t next = live;
  // Depth-first from the root, numbering down from live, so each child is numbered below its
  // parent; sorting by number puts children before parents and the root last. Root 0 with children
  // 1 and 2 and live 3: 0 gets 3, 2 gets 2, 1 gets 1, giving order 1, 2, 0.
  while (!stack.empty()) {
    const std::int64_t node = stack.back();
    stack.pop_back();
    number[node] = next--;
    // The sort also leaves each child list ascending for callers.
    std::sort(children[node].begin(), children[node].end());
    stack.insert(stack.end(), children[node].begin(), children[node].end());
  }
  out.resize(count);
  std::iota(out.begin(), out.end(), 0);
  std::stable_sort(out.begin(), out.end(),
                   [&](std::int64_t a, std::int64_t b) { return number[a] < number[b]; });
  if (live < count) out.resize(live);
}

void find_supernodes(const IndexList& vertexParent, const IndexList& vertexOrder,
                     const IndexList& counts, CliqueTree& tree, IndexList& cliqueParent) {
  const auto k = std::int64_t(vertexParent.size());
  IndexList supernode(k, -1);
  IndexList heads;
  std::vector<bool> claimed(k, false);
  // vertexOrder lists children before parents. An unassigned vertex starts a supernode headed by
  // itself. Its parent joins that supernode when the parent's column count is one less and no
  // other child has claimed it.
  for (std::int64_t e : vertexOrder) {
    if (supernode[e] < 0) {
      supernode[e] = std::int64_t(heads.size());
      heads.push_back(e);
    }
    const std::int64_t g = vertexParent[e];
    if (g == kNoIndex) continue;
    if (counts[e] == counts[g] + 1 && !claimed[g]) {
      claimed[g] = true;
      supernode[g] = supernode[e];
    }
  }
  // Cliques are numbered by ascending head.
  IndexList byHead(heads.size());
  std::iota(byHead.begin(), byHead.end(), 0);
  std::sort(byHead.begin(), byHead.end(),
            [&](std::int64_t a, std::int64_t b) { return heads[a] < heads[b]; });
  IndexList clique(heads.size());
  for (std::size_t c = 0; c < byHead.size(); ++c) clique[byHead[c]] = std::int64_t(c);

  tree.residual.assign(heads.size(), {});
  cliqueParent.assign(heads.size(), kNoIndex);
  for (std::int64_t v = 0; v < k; ++v) {
    // Tree parents have larger indices than their children, so a supernode's head is its smallest
    // vertex and comes first in its residual, which is built ascending. A clique's parent is the
    // supernode of a member's tree parent outside it.
    const std::int64_t c = clique[supernode[v]];
    tree.residual[c].push_back(v);
    const std::int64_t g = vertexParent[v];
    if (g != kNoIndex && supernode[g] != supernode[v]) cliqueParent[c] = clique[supernode[g]];
  }
}

CliqueTree build_clique_tree(const IndexList& L_colptr, const IndexList& L_rowidx, std::int64_t k) {
  CliqueTree tree;
  IndexList vertexParent(k, kNoIndex), counts(k, 0);
  std::vector<IndexList> vertexChildren(k);
  // The first below-diagonal row of column v is its tree parent; joinForest makes it exist for
  // every v < k - 1, leaving k - 1 as the only root.
  for (std::int64_t v = 0; v + 1 < k; ++v) {
    vertexParent[v] = L_rowidx[L_colptr[v]];
    counts[v] = L_colptr[v + 1] - L_colptr[v];
  }
  for (std::int64_t v = 0; v < k; ++v)
    if (vertexParent[v] != kNoIndex) insert_sorted_unique(vertexChildren[vertexParent[v]], v);
  topological_tree_order(tree.vertex_order, vertexParent, vertexChildren, k);

  find_supernodes(vertexParent, tree.vertex_order, counts, tree, tree.parent);
  const auto cliques = std::int64_t(tree.residual.size());
  tree.children.assign(cliques, {});
  for (std::int64_t c = 0; c < cliques; ++c)
    if (tree.parent[c] != kNoIndex) insert_sorted_unique(tree.children[tree.parent[c]], c);
  topological_tree_order(tree.order, tree.parent, tree.children, cliques);

  tree.separator.assign(cliques, {});
  // A clique is its head's column of L together with its residual; the rows of that column outside
  // the residual form the separator.
  for (std::int64_t c = 0; c < cliques; ++c) {
    const std::int64_t head = tree.residual[c].front();
    for (std::int64_t e = L_colptr[head]; e < L_colptr[head + 1]; ++e)
      if (!contains(tree.residual[c], L_rowidx[e]))
        insert_sorted_unique(tree.separator[c], L_rowidx[e]);
  }
  tree.clique_count = cliques;
  return tree;
}

void CliqueTree::renumberVertices(IndexList& perm) {
  IndexList newNumber(perm.size(), -1);
  std::int64_t next = 0;
  // New numbers run consecutively through the residuals in clique order, leaves first, so each
  // residual becomes a run of consecutive numbers; separators are mapped the same way and
  // resorted.
  for (std::int64_t c : order) {
    for (std::int64_t& v : residual[c]) {
      newNumber[v] = next;
      v = next++;
    }
  }
  for (IndexList& sep : separator) {
    for (std::int64_t& v : sep) v = newNumber[v];
    std::sort(sep.begin(), sep.end());
  }
  IndexList composed(perm.size());
  // perm maps a vertex to its matrix index; composed does the same for the new numbers, so
  // cone.perm[x] is the matrix index of new vertex x.
  for (std::size_t v = 0; v < perm.size(); ++v) composed[newNumber[v]] = perm[v];
  perm = std::move(composed);
}

void decompose_psd_cone(std::vector<DecomposedPsdCone>& decomposed, std::vector<bool> bits,
                        std::int64_t k, std::int64_t psd_index) {
  if (k < 1) return;
  // Diagonal entries always join the pattern; when every pair is then occupied, the cone stays
  // whole and nothing is recorded.
  for (std::int64_t i = 0; i < k; ++i) bits[svecIndex(i, i)] = true;
  if (std::all_of(bits.begin(), bits.end(), [](bool b) { return b; })) return;

  IndexList colptr(k + 1, 0), rowidx;
  // Upper triangle of the occupied pattern in compressed columns, with rows ascending.
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = 0; i <= j; ++i)
      if (bits[svecIndex(i, j)]) rowidx.push_back(i);
    colptr[j + 1] = std::int64_t(rowidx.size());
  }
  SymbolicAnalysis analysis = symbolic_analysis(colptr, rowidx, k);
  CliqueTree tree = build_clique_tree(analysis.L_colptr, analysis.L_rowidx, k);
  // A single clique, before or after merging, leaves nothing to split, so nothing is recorded.
  if (tree.clique_count <= 1) return;
  mergeContainedCliques(tree);
  if (tree.clique_count <= 1) return;
  tree.renumberVertices(analysis.perm);
  IndexList sizes(tree.clique_count);
  // Sizes are indexed by order position, not clique number, which is how layOutCliqueBlocks reads
  // clique_sizes.
  for (std::int64_t p = 0; p < tree.clique_count; ++p) {
    const std::int64_t c = tree.order[p];
    sizes[p] = std::int64_t(tree.residual[c].size() + tree.separator[c].size());
  }
  tree.clique_sizes = std::move(sizes);

  DecomposedPsdCone cone;
  // Moves the tree into the cone's CliqueTree part; perm and psd_index are set separately.
  static_cast<CliqueTree&>(cone) = std::move(tree);
  cone.perm = std::move(analysis.perm);
  cone.psd_index = psd_index;
  decomposed.push_back(std::move(cone));
}

}  // namespace zerbal
