// Slots and first rings in a few passes over the corners: a counting sort
// of the corners by node, each node's corners split by tissue rank, then
// each slot's ring gathered as bits in a bitmap of the nodes (no hash sets,
// no sort of all pairs). Rows are taken in consecutive ranges, one thread
// each, every range into lists of its own that are joined in row order, so
// the result does not depend on the number of threads.
#include "mesh_ext/slots.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "mesh_ext/orders.hpp"
#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

using I32 = std::int32_t;

// The entries a range of rows wrote, K values per entry, written in place:
// a row asks for room for as many entries as it may have, writes them and
// keeps as many as it has.
template <int K>
class RowLists {
public:
    // The places for at most n more entries of list k: room(n)[k][0 .. n).
    I32* const* room(std::size_t n) {
        if (size_ + n > values_[0].size())
            for (std::vector<I32>& v : values_) v.resize(std::max(2 * v.size(), size_ + n));
        for (int k = 0; k < K; ++k) tail_[k] = values_[k].data() + size_;
        return tail_;
    }
    void keep(std::size_t n) { size_ += n; }
    std::size_t size() const { return size_; }
    const I32* data(int k) const { return values_[k].data(); }

private:
    std::vector<I32> values_[K];
    I32* tail_[K] = {};
    std::size_t size_ = 0;
};

// A CSR of n_rows rows: row(r, p, lists) writes row r's entries to the K
// lists of range p (one value to each per entry). The rows are taken in
// `parts` consecutive ranges [bound(p), bound(p + 1)), each by a thread of
// its own, and the ranges' lists are joined in row order into ptr
// (n_rows + 1) and out[0 .. K). Throws std::invalid_argument when the
// entries overflow int32.
template <int K, typename Bound, typename Row>
void build_csr(std::int64_t n_rows, int parts, Bound bound, Row row, std::vector<I32>& ptr,
               std::vector<I32>* const (&out)[K], const char* what) {
    std::vector<RowLists<K>> part(parts);
    std::vector<std::int64_t> size(n_rows + 1, 0);
    // One call per range p (in_parts over `parts` items hands item p to thread p).
    in_parts(parts, parts, [&](int p, std::int64_t, std::int64_t) {
        RowLists<K>& mine = part[p];
        for (std::int64_t r = bound(p); r < bound(p + 1); ++r) {
            const std::size_t before = mine.size();
            row(r, p, mine);
            size[r + 1] = static_cast<std::int64_t>(mine.size() - before);
        }
    });
    for (std::int64_t r = 0; r < n_rows; ++r) size[r + 1] += size[r];
    if (size[n_rows] > std::numeric_limits<I32>::max())
        throw std::invalid_argument(std::string(what) + ": more than 2^31 - 1 entries");
    ptr.assign(size.begin(), size.end());
    for (std::vector<I32>* o : out) o->resize(size[n_rows]);
    in_parts(parts, parts, [&](int p, std::int64_t, std::int64_t) {
        for (int k = 0; k < K; ++k)
            std::copy(part[p].data(k), part[p].data(k) + part[p].size(), out[k]->begin() + size[bound(p)]);
    });
}

// Ascending order of v[0 .. n): by insertion for the few values here, else
// by std::sort.
inline void sort_small(I32* v, std::size_t n) {
    if (n > 64) {
        std::sort(v, v + n);
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        const I32 x = v[i];
        std::size_t j = i;
        for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

// The nodes of one row at a time as bits, a 64-bit word per 64 nodes, with
// the words the row touched listed: a ring's few dozen nodes fall
// in a handful of words, so they come out ascending by sorting those words
// rather than the nodes, and only those words are cleared for the next row.
class NodeBits {
public:
    explicit NodeBits(std::int64_t n_nodes) : words_((n_nodes + 63) / 64, 0), touched_(words_.size() + 1) {}

    // Adds node v; a word's first node lists the word (without a branch: the
    // place after the listed words is written every time, hence one to spare).
    void insert(I32 v) {
        const std::uint64_t word = words_[v >> 6];
        touched_[n_touched_] = v >> 6;
        n_touched_ += word == 0;
        words_[v >> 6] = word | std::uint64_t{1} << (v & 63);
    }

    // Writes the row's nodes to out, ascending, returns how many, and empties the set.
    std::size_t take(I32* out) {
        sort_small(touched_.data(), n_touched_);
        std::size_t n = 0;
        for (std::size_t i = 0; i < n_touched_; ++i) {
            const I32 t = touched_[i];
            for (std::uint64_t word = words_[t]; word != 0; word &= word - 1) out[n++] = 64 * t + __builtin_ctzll(word);
            words_[t] = 0;
        }
        n_touched_ = 0;
        return n;
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<I32> touched_;  // room for every word and one more
    std::size_t n_touched_ = 0;
};

}  // namespace

RecoverySlots recovery_slots(const I32* tets, const I32* rank, std::int64_t m, I32 n_ranks, std::int64_t n_nodes,
                             int parts, const Incidence* known) {
    if (parts < 1) parts = 1;
    in_parts(m, parts, [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            if (rank[t] < 0 || rank[t] >= n_ranks)
                throw std::invalid_argument("recovery_slots: tetrahedron " + std::to_string(t) + " has tissue rank " +
                                            std::to_string(rank[t]) + ", outside 0.." + std::to_string(n_ranks - 1));
            for (int k = 0; k < 4; ++k)
                if (tets[4 * t + k] < 0 || tets[4 * t + k] >= n_nodes)
                    throw std::invalid_argument("recovery_slots: tetrahedron " + std::to_string(t) + " has node " +
                                                std::to_string(tets[4 * t + k]) + ", outside 0.." +
                                                std::to_string(n_nodes - 1));
        }
    });
    if (4 * m > std::numeric_limits<I32>::max())
        throw std::invalid_argument("recovery_slots: more than 2^31 - 1 corners");

    // Corners by node, ascending within a node.
    std::vector<I32> sorted, offsets;
    if (!known) {
        sorted.resize(4 * m);
        offsets.resize(n_nodes + 1);
        bucket_by_key([&](std::int64_t c) { return tets[c]; }, [](std::int64_t c) { return static_cast<I32>(c); },
                      4 * m, n_nodes, sorted.data(), offsets.data(), parts);
    }
    const I32* by_node = known ? known->node_idx : sorted.data();
    const I32* node_ptr = known ? known->node_ptr : offsets.data();
    auto corner_rank = [&](I32 c) { return rank[c >> 2]; };

    // Slots per node: its distinct ranks.
    std::vector<I32> first(n_nodes + 1, 0);
    in_parts(n_nodes, parts, [&](int, std::int64_t begin, std::int64_t end) {
        std::vector<std::int64_t> seen(n_ranks, -1);
        for (std::int64_t n = begin; n < end; ++n)
            for (I32 q = node_ptr[n]; q < node_ptr[n + 1]; ++q) {
                const I32 r = corner_rank(by_node[q]);
                if (seen[r] != n) {
                    seen[r] = n;
                    ++first[n + 1];
                }
            }
    });
    for (std::int64_t n = 0; n < n_nodes; ++n) first[n + 1] += first[n];
    const I32 n_slots = first[n_nodes];

    // Each node's corners split by rank, ranks ascending: the slots' corner lists.
    RecoverySlots out;
    out.slot_node.resize(n_slots);
    out.slot_rank.resize(n_slots);
    out.ptr.resize(static_cast<std::size_t>(n_slots) + 1);
    out.idx.resize(4 * m);
    out.slot_of_corner.resize(4 * m);
    in_parts(n_nodes, parts, [&](int, std::int64_t begin, std::int64_t end) {
        std::vector<I32> ranks;
        for (std::int64_t n = begin; n < end; ++n) {
            const I32 b = node_ptr[n], e = node_ptr[n + 1];
            ranks.clear();
            for (I32 q = b; q < e; ++q)
                if (std::find(ranks.begin(), ranks.end(), corner_rank(by_node[q])) == ranks.end())
                    ranks.push_back(corner_rank(by_node[q]));
            std::sort(ranks.begin(), ranks.end());
            I32 at = b;
            for (std::size_t i = 0; i < ranks.size(); ++i) {
                const I32 s = first[n] + static_cast<I32>(i);
                out.slot_node[s] = static_cast<I32>(n);
                out.slot_rank[s] = ranks[i];
                out.ptr[s] = at;
                for (I32 q = b; q < e; ++q)
                    if (ranks.size() == 1 || corner_rank(by_node[q]) == ranks[i]) {
                        out.idx[at++] = by_node[q];
                        out.slot_of_corner[by_node[q]] = s;
                    }
            }
        }
    });
    out.ptr[n_slots] = static_cast<I32>(4 * m);

    // First rings, the slots of a node range per thread, and the slot of each
    // ring node in the slot's tissue: one of that node's consecutive slots (a
    // ring node shares a tetrahedron of the slot's tissue with the slot's
    // node). The ring of a node's only slot is the node's known neighbours.
    std::vector<NodeBits> sets(parts, NodeBits(n_nodes));
    std::vector<I32>* const rings[2] = {&out.r1_idx, &out.neighbour};
    build_csr<2>(
        n_slots, parts, [&](int p) { return first[n_nodes * p / parts]; },
        [&](std::int64_t s, int p, RowLists<2>& lists) {
            const I32 node = out.slot_node[s];
            std::size_t n = 0;
            I32* const* at;
            if (known && first[node + 1] - first[node] == 1) {
                n = known->adj_ptr[node + 1] - known->adj_ptr[node];
                at = lists.room(n);
                std::copy(known->adj_idx + known->adj_ptr[node], known->adj_idx + known->adj_ptr[node + 1], at[0]);
            } else {
                at = lists.room(4 * static_cast<std::size_t>(out.ptr[s + 1] - out.ptr[s]));
                for (I32 q = out.ptr[s]; q < out.ptr[s + 1]; ++q) {
                    const I32* tet = tets + 4LL * (out.idx[q] >> 2);
                    for (int k = 0; k < 4; ++k) sets[p].insert(tet[k]);
                }
                n = sets[p].take(at[0]);
            }
            for (std::size_t j = 0; j < n; ++j) {
                I32 t = first[at[0][j]];
                while (out.slot_rank[t] != out.slot_rank[s]) ++t;
                at[1][j] = t;
            }
            lists.keep(n);
        },
        out.r1_ptr, rings, "recovery_slots");
    return out;
}

}  // namespace coilfield::mesh_ext
