// Host schedules against the emulated CUDA kernels. With the switch off the
// launchers run the CUDA kernels under warp emulation, with it on their host
// schedules; every output must have the same bits. Inputs are seeded, with
// the row lengths that matter to a lane split planted (empty rows, 1, 7, 8,
// 9, 33 and many entries), sizes that leave the last block partly empty,
// every block width and every threads-per-row count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "amg/aggregate.hpp"
#include "amg/vcycle.hpp"
#include "fem/fem.hpp"
#include "field/field.hpp"
#include "field/placement_pointers.hpp"
#include "recovery/recovery.hpp"
#include "solver/block_cg.hpp"
#include "solver/pcg_solver.hpp"

namespace coilfield {
namespace {

const cudaStream_t kStream = nullptr;
// Fills outputs before a run, so that an element one schedule leaves unwritten
// cannot pass for one the other writes.
constexpr double kUnwritten = std::numeric_limits<double>::quiet_NaN();
constexpr int kWidths[] = {1, 2, 4, 8};
constexpr int kThreadsPerRow[] = {4, 8, 16, 32};
constexpr int kPlantedLengths[] = {0, 1, 7, 8, 9, 33, 100};

class HostSchedule : public ::testing::Test {
protected:
    void SetUp() override { simt::testing::reset(); }
    void TearDown() override { simt::testing::reset(); }
};

// ---- running both ways ---------------------------------------------------------------

// Named outputs of one run, as raw bytes.
struct Outputs {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> items;

    template <typename T>
    void add(const std::string& name, const T* data, std::size_t count) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        items.emplace_back(name, std::vector<unsigned char>(bytes, bytes + count * sizeof(T)));
    }
    template <typename T>
    void add(const std::string& name, const std::vector<T>& v) {
        add(name, v.data(), v.size());
    }
};

::testing::AssertionResult same_bits(const Outputs& emulated, const Outputs& scheduled) {
    if (emulated.items.size() != scheduled.items.size()) return ::testing::AssertionFailure() << "output count";
    for (std::size_t o = 0; o < emulated.items.size(); ++o) {
        const auto& [name, want] = emulated.items[o];
        const auto& got = scheduled.items[o].second;
        if (got.size() != want.size())
            return ::testing::AssertionFailure() << name << ": " << got.size() << " bytes, emulated " << want.size();
        if (std::memcmp(got.data(), want.data(), got.size()) != 0) {
            const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
            return ::testing::AssertionFailure() << name << ": first differing byte " << at;
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs `run` (which returns Outputs) with the CUDA kernels emulated and with
// the host schedules, and checks that the scheduled run needed no fibers and,
// for warp kernels, that the emulated run did: the host schedules must really
// have replaced the warp kernels. Kernels of independent items need fibers
// neither way.
template <typename Run>
::testing::AssertionResult schedules_match(Run run, bool warp_kernels = true) {
    simt::testing::set_host_schedules(false);
    simt::testing::reset_counters();
    const Outputs emulated = run();
    const std::int64_t emulated_fibers = simt::testing::counters().fiber_blocks;
    simt::testing::set_host_schedules(true);
    simt::testing::reset_counters();
    const Outputs scheduled = run();
    const std::int64_t scheduled_fibers = simt::testing::counters().fiber_blocks;
    if (warp_kernels && emulated_fibers == 0)
        return ::testing::AssertionFailure() << "the emulated run used no warp kernel";
    if (scheduled_fibers != 0)
        return ::testing::AssertionFailure() << scheduled_fibers << " blocks needed fibers with host schedules on";
    return same_bits(emulated, scheduled);
}

// ---- inputs --------------------------------------------------------------------------

template <typename T>
std::vector<T> uniform(std::size_t m, std::mt19937& rng, double lo = -1.0, double hi = 1.0) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<T> v(m);
    for (T& x : v) x = static_cast<T>(d(rng));
    return v;
}

template <typename T>
struct Csr {
    int rows = 0, cols = 0;
    std::vector<int> ptr{0}, idx;
    std::vector<T> val;
    int nnz() const { return static_cast<int>(idx.size()); }
};

// rows x cols with random entries; the first rows have the planted lengths
// (capped at cols), the others 0..max_len.
template <typename T>
Csr<T> random_csr(int rows, int cols, int max_len, std::mt19937& rng) {
    std::uniform_int_distribution<int> length(0, max_len), column(0, cols - 1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Csr<T> a;
    a.rows = rows;
    a.cols = cols;
    for (int i = 0; i < rows; ++i) {
        const int len =
            i < static_cast<int>(std::size(kPlantedLengths)) ? std::min(kPlantedLengths[i], cols) : length(rng);
        for (int j = 0; j < len; ++j) {
            a.idx.push_back(column(rng));
            a.val.push_back(static_cast<T>(value(rng)));
        }
        a.ptr.push_back(a.nnz());
    }
    return a;
}

// Piecewise-constant prolongator (rows fine rows, one entry each) from
// aggregate sizes, with weights that differ per row; an aggregate of size 0
// leaves a coarse row of R empty.
Csr<float> prolongator(const std::vector<int>& sizes, int rows, std::mt19937& rng) {
    std::uniform_real_distribution<float> weight(0.5f, 1.5f);
    Csr<float> p;
    p.rows = rows;
    p.cols = static_cast<int>(sizes.size());
    int aggregate = 0, left = sizes[0];
    for (int i = 0; i < rows; ++i) {
        while (left == 0) left = sizes[++aggregate];
        p.idx.push_back(aggregate);
        p.val.push_back(weight(rng));
        p.ptr.push_back(p.nnz());
        --left;
    }
    return p;
}

Csr<float> transpose(const Csr<float>& a) {
    Csr<float> t;
    t.rows = a.cols;
    t.cols = a.rows;
    t.ptr.assign(a.cols + 1, 0);
    for (int j : a.idx) ++t.ptr[j + 1];
    for (int j = 0; j < a.cols; ++j) t.ptr[j + 1] += t.ptr[j];
    t.idx.resize(a.idx.size());
    t.val.resize(a.val.size());
    std::vector<int> next(t.ptr.begin(), t.ptr.end() - 1);
    for (int i = 0; i < a.rows; ++i)
        for (int e = a.ptr[i]; e < a.ptr[i + 1]; ++e) {
            t.idx[next[a.idx[e]]] = i;
            t.val[next[a.idx[e]]++] = a.val[e];
        }
    return t;
}

// ---- block CG kernels ------------------------------------------------------------------

// Every block CG launcher with a scheduled kernel on one seeded input set of
// n rows and width k: the products, all reductions with their partials, the
// fused update and the beta step with and without done flags.
Outputs run_block_cg(int n, int k, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const Csr<double> a = random_csr<double>(n, n, 20, rng);
    const std::size_t m = static_cast<std::size_t>(n) * k;
    const std::vector<double> A = uniform<double>(m, rng), B = uniform<double>(m, rng), Pv = uniform<double>(m, rng),
                              AP = uniform<double>(m, rng), alpha = uniform<double>(k, rng, 0.1, 2.0);
    const std::vector<float> ZF = uniform<float>(m, rng);
    std::vector<double> X = uniform<double>(m, rng), R = uniform<double>(m, rng), neg_alpha;
    for (double x : alpha) neg_alpha.push_back(-x);
    std::vector<double> done(k);
    for (int c = 0; c < k; ++c) done[c] = c % 2;
    std::vector<double> partials(static_cast<std::size_t>(k) * bcg_partials_blocks(n), kUnwritten), out(k, kUnwritten),
        beta(k, kUnwritten);
    std::vector<float> RF(m, kUnwritten);
    Outputs o;

    std::vector<double> Y(m, kUnwritten);
    launch_bcsrmv_f64_block(n, k, a.ptr.data(), a.idx.data(), a.val.data(), A.data(), Y.data(), kStream);
    o.add("A x", Y);
    launch_bcg_dot(n, k, A.data(), B.data(), partials.data(), out.data(), kStream);
    o.add("dot partials", partials);
    o.add("dot", out);
    launch_bcg_norm2(n, k, A.data(), partials.data(), out.data(), kStream);
    o.add("norm2 partials", partials);
    o.add("norm2", out);
    launch_bcg_update_xr_norm(n, k, alpha.data(), neg_alpha.data(), Pv.data(), AP.data(), X.data(), R.data(), RF.data(),
                              partials.data(), out.data(), kStream);
    o.add("X", X);
    o.add("R", R);
    o.add("RF", RF);
    o.add("update partials", partials);
    o.add("rr", out);
    launch_bcg_cast_dot_init(n, k, ZF.data(), R.data(), partials.data(), out.data(), kStream);
    o.add("cast dot partials", partials);
    o.add("rz", out);
    for (const double* flags : {static_cast<const double*>(nullptr), static_cast<const double*>(done.data())}) {
        launch_bcg_cast_dot_beta(n, k, ZF.data(), X.data(), flags, partials.data(), out.data(), beta.data(), kStream);
        o.add("beta rz", out);
        o.add("beta", beta);
    }
    return o;
}

// n = 37 fills part of one block; 2049 and 3001 need two partial-sum blocks
// and leave the last of them partly empty.
class HostScheduleBlockCg : public HostSchedule, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(HostScheduleBlockCg, LaunchersGiveTheBitsOfTheEmulatedKernels) {
    const auto [n, k] = GetParam();
    EXPECT_TRUE(schedules_match([n = n, k = k] { return run_block_cg(n, k, 1000u * n + k); }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostScheduleBlockCg,
                         ::testing::Combine(::testing::Values(1, 37, 2049, 3001), ::testing::ValuesIn(kWidths)),
                         [](const auto& info) {
                             return "n" + std::to_string(std::get<0>(info.param)) + "_k" +
                                    std::to_string(std::get<1>(info.param));
                         });

// More than 256 partial sums, so that stage 2 adds several partials per
// thread before its tree.
TEST_F(HostSchedule, ReductionOverMoreThan256PartialSums) {
    const int n = 256 * 2048 + 77;
    ASSERT_EQ(bcg_partials_blocks(n), 257);
    EXPECT_TRUE(schedules_match([n] {
        std::mt19937 rng(5);
        const std::vector<double> A = uniform<double>(n, rng), B = uniform<double>(n, rng);
        std::vector<double> partials(bcg_partials_blocks(n), kUnwritten), out(1, kUnwritten);
        launch_bcg_dot(n, 1, A.data(), B.data(), partials.data(), out.data(), kStream);
        Outputs o;
        o.add("partials", partials);
        o.add("dot", out);
        return o;
    }));
}

// ---- V-cycle ------------------------------------------------------------------------------

struct TestLevel {
    Csr<float> a, p, r;
    std::vector<float> dinv;
};

struct Hierarchy {
    std::vector<TestLevel> levels;
    int coarse_n = 0;
    std::vector<float> ainv;
};

// Aggregate sizes of `rows` fine rows: the planted lengths first (so that R
// has an empty row and rows of 1, 7, 8, 9, 33 and 100 entries), then 1..4.
std::vector<int> planted_aggregates(int rows, std::mt19937& rng) {
    std::uniform_int_distribution<int> size(1, 4);
    std::vector<int> sizes;
    int left = rows;
    for (int s : kPlantedLengths) {
        sizes.push_back(std::min(s, left));
        left -= sizes.back();
    }
    while (left > 0) {
        sizes.push_back(std::min(size(rng), left));
        left -= sizes.back();
    }
    return sizes;
}

void add_level(Hierarchy& h, Csr<float> a, std::vector<float> dinv, const std::vector<int>& aggregates,
               std::mt19937& rng) {
    TestLevel level;
    level.dinv = std::move(dinv);
    level.p = prolongator(aggregates, a.rows, rng);
    level.r = transpose(level.p);
    level.a = std::move(a);
    h.levels.push_back(std::move(level));
}

// Two levels of random matrices with planted row lengths over a random
// dense coarse matrix: only the bits matter here, not the preconditioning.
Hierarchy random_hierarchy(int n, std::mt19937& rng) {
    Hierarchy h;
    add_level(h, random_csr<float>(n, n, 20, rng), uniform<float>(n, rng, 0.1, 0.5), planted_aggregates(n, rng), rng);
    const int n1 = h.levels[0].p.cols;
    std::vector<int> sizes;  // 1, 2, 1, 2, ...
    for (int left = n1; left > 0; left -= sizes.back()) sizes.push_back(std::min(sizes.size() % 2 == 0 ? 1 : 2, left));
    add_level(h, random_csr<float>(n1, n1, 12, rng), uniform<float>(n1, rng, 0.1, 0.5), sizes, rng);
    h.coarse_n = h.levels[1].p.cols;
    h.ainv = uniform<float>(static_cast<std::size_t>(h.coarse_n) * h.coarse_n, rng, -0.2, 0.2);
    return h;
}

void load(NativeVCycle& vc, const Hierarchy& h) {
    for (const TestLevel& l : h.levels)
        vc.add_level(l.a.rows, l.a.nnz(), l.p.cols, l.p.nnz(), l.a.ptr.data(), l.a.idx.data(), l.a.val.data(),
                     l.dinv.data(), l.p.ptr.data(), l.p.idx.data(), l.p.val.data(), l.r.ptr.data(), l.r.idx.data(),
                     l.r.val.data());
    vc.set_coarse(h.coarse_n, h.ainv.data());
    vc.finalize();
}

// One application of width k and what it leaves in the work buffers: the
// output, every level's iterates, the restricted coarse right-hand side and
// the coarse solution.
Outputs run_cycle(NativeVCycle& vc, int k, const std::vector<float>& v) {
    const int n = vc.levels.empty() ? vc.coarse_n : vc.levels[0].n;
    std::vector<float> z(v.size(), kUnwritten);
    if (k == 1) {
        vc.apply(n, v.data(), z.data(), kStream);
    } else {
        vc.apply_block(n, k, v.data(), z.data(), kStream);
    }
    Outputs o;
    o.add("z", z);
    for (const NativeVCycle::Level& l : vc.levels) {
        const std::size_t m = static_cast<std::size_t>(l.n) * k;
        o.add("level x", k == 1 ? l.x.get() : l.xk.get(), m);
        o.add("level r", k == 1 ? l.r.get() : l.rk.get(), m);
    }
    const std::size_t m = static_cast<std::size_t>(vc.coarse_n) * k;
    if (!vc.levels.empty()) o.add("coarse b", k == 1 ? vc.coarse_b.get() : vc.coarse_bk.get(), m);
    o.add("coarse x", k == 1 ? vc.coarse_x.get() : vc.coarse_xk.get(), m);
    return o;
}

class HostScheduleVCycle : public HostSchedule, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Degree 3 runs the zero-guess step, a step without and steps with the
// predecessor term, the last one overwriting its own prev.
TEST_P(HostScheduleVCycle, CycleGivesTheBitsOfTheEmulatedKernels) {
    const auto [tpr, k] = GetParam();
    std::mt19937 rng(77);
    const Hierarchy h = random_hierarchy(301, rng);
    ASSERT_GT(h.coarse_n, 32);
    NativeVCycle vc;
    vc.set_smoother(3, 4.0f);
    load(vc, h);
    for (NativeVCycle::Level& l : vc.levels) l.threads_per_row = tpr;
    const std::vector<float> v = uniform<float>(static_cast<std::size_t>(h.levels[0].a.rows) * k, rng);
    EXPECT_TRUE(schedules_match([&] { return run_cycle(vc, k, v); }));
}

// Loading the levels packs each matrix into half precision relative to its
// rows' largest magnitudes: the same values and scales either way.
TEST_F(HostSchedule, PackedLevelValues) {
    std::mt19937 rng(78);
    const Hierarchy h = random_hierarchy(1201, rng);
    EXPECT_TRUE(schedules_match(
        [&] {
            NativeVCycle vc;
            load(vc, h);
            Outputs o;
            for (std::size_t i = 0; i < vc.levels.size(); ++i) {
                const NativeVCycle::Level& l = vc.levels[i];
                o.add("level " + std::to_string(i) + " values", l.values.get(), h.levels[i].a.nnz());
                o.add("level " + std::to_string(i) + " row scales", l.row_scale.get(), l.n);
            }
            return o;
        },
        false));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostScheduleVCycle,
                         ::testing::Combine(::testing::ValuesIn(kThreadsPerRow), ::testing::ValuesIn(kWidths)),
                         [](const auto& info) {
                             return "tpr" + std::to_string(std::get<0>(info.param)) + "_k" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Without levels the cycle is the dense coarse product alone: sizes below,
// at and above a warp's lanes and a block's rows.
TEST_F(HostSchedule, CoarseOnlyCycle) {
    for (int coarse_n : {1, 31, 32, 45}) {
        for (int k : kWidths) {
            std::mt19937 rng(coarse_n * 10 + k);
            Hierarchy h;
            h.coarse_n = coarse_n;
            h.ainv = uniform<float>(static_cast<std::size_t>(coarse_n) * coarse_n, rng);
            NativeVCycle vc;
            load(vc, h);
            const std::vector<float> v = uniform<float>(static_cast<std::size_t>(coarse_n) * k, rng);
            EXPECT_TRUE(schedules_match([&] { return run_cycle(vc, k, v); })) << "coarse_n " << coarse_n << " k " << k;
        }
    }
}

// ---- solver ------------------------------------------------------------------------------

// 7-point Laplacian of an m^3 grid plus a diagonal shift: symmetric positive definite.
Csr<double> grid_laplacian(int m) {
    Csr<double> a;
    a.rows = a.cols = m * m * m;
    for (int z = 0; z < m; ++z)
        for (int y = 0; y < m; ++y)
            for (int x = 0; x < m; ++x) {
                const int i = x + m * (y + m * z);
                const int steps[] = {-m * m, -m, -1, 0, 1, m, m * m};
                const bool inside[] = {z > 0, y > 0, x > 0, true, x + 1 < m, y + 1 < m, z + 1 < m};
                for (int s = 0; s < 7; ++s) {
                    if (!inside[s]) continue;
                    a.idx.push_back(i + steps[s]);
                    a.val.push_back(steps[s] == 0 ? 6.1 : -1.0);
                }
                a.ptr.push_back(a.nnz());
            }
    return a;
}

// Inverse of a dense n x n matrix by Gauss-Jordan elimination with partial pivoting.
std::vector<double> inverse(std::vector<double> a, int n) {
    std::vector<double> inv(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) inv[static_cast<std::size_t>(i) * n + i] = 1.0;
    auto at = [n](std::vector<double>& m, int i, int j) -> double& { return m[static_cast<std::size_t>(i) * n + j]; };
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int i = c + 1; i < n; ++i)
            if (std::fabs(at(a, i, c)) > std::fabs(at(a, pivot, c))) pivot = i;
        for (int j = 0; j < n; ++j) {
            std::swap(at(a, c, j), at(a, pivot, j));
            std::swap(at(inv, c, j), at(inv, pivot, j));
        }
        const double d = at(a, c, c);
        for (int j = 0; j < n; ++j) {
            at(a, c, j) /= d;
            at(inv, c, j) /= d;
        }
        for (int i = 0; i < n; ++i) {
            if (i == c) continue;
            const double f = at(a, i, c);
            for (int j = 0; j < n; ++j) {
                at(a, i, j) -= f * at(a, c, j);
                at(inv, i, j) -= f * at(inv, c, j);
            }
        }
    }
    return inv;
}

// One level over aggregates of consecutive pairs with l1 smoother scaling,
// and the exact inverse of the Galerkin coarse matrix R A P.
Hierarchy two_level(const Csr<double>& a) {
    std::mt19937 rng(3);
    Hierarchy h;
    Csr<float> a32;
    a32.rows = a.rows;
    a32.cols = a.cols;
    a32.ptr = a.ptr;
    a32.idx = a.idx;
    a32.val.assign(a.val.begin(), a.val.end());
    std::vector<float> dinv;
    for (int i = 0; i < a.rows; ++i) {
        double l1 = 0.0;
        for (int e = a.ptr[i]; e < a.ptr[i + 1]; ++e) l1 += std::fabs(a.val[e]);
        dinv.push_back(static_cast<float>(1.0 / l1));
    }
    std::vector<int> pairs(a.rows / 2, 2);
    if (a.rows % 2) pairs.push_back(1);
    add_level(h, std::move(a32), std::move(dinv), pairs, rng);
    const TestLevel& l = h.levels[0];
    const int nc = l.p.cols;
    std::vector<double> rap(static_cast<std::size_t>(nc) * nc, 0.0);
    for (int i = 0; i < a.rows; ++i)
        for (int e = a.ptr[i]; e < a.ptr[i + 1]; ++e) {
            const int j = a.idx[e];
            rap[static_cast<std::size_t>(l.p.idx[i]) * nc + l.p.idx[j]] += l.p.val[i] * a.val[e] * l.p.val[j];
        }
    h.coarse_n = nc;
    for (double x : inverse(rap, nc)) h.ainv.push_back(static_cast<float>(x));
    return h;
}

// Both solves through their captured iteration graphs, with a fresh solver
// per run: a solver replays the graph it captured first, with whichever
// kernels ran then.
TEST_F(HostSchedule, SolvesGiveTheBitsOfTheEmulatedKernels) {
    const Csr<double> a = grid_laplacian(7);
    const int n = a.rows;
    const Hierarchy h = two_level(a);
    NativeVCycle vc;
    vc.set_smoother(2, 4.0f);
    load(vc, h);
    std::mt19937 rng(11);
    const std::vector<double> b = uniform<double>(static_cast<std::size_t>(n) * 8, rng);
    for (int k : kWidths) {
        EXPECT_TRUE(schedules_match([&] {
            PcgAmgSolver solver(n, a.nnz(), a.ptr.data(), a.idx.data(), a.nnz(), a.val.data());
            std::vector<double> x(static_cast<std::size_t>(n) * k);
            Outputs o;
            if (k == 1) {
                const auto [iterations, rel] = solver.solve_mixed(vc, b.data(), x.data(), 1e-10, 30, kStream, nullptr);
                o.add("iterations", &iterations, 1);
                o.add("rel", &rel, 1);
            } else {
                std::vector<double> bk(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n) * k);
                const BlockSolveResult result =
                    solver.solve_mixed_block(vc, k, bk.data(), x.data(), 1e-10, 30, kStream, nullptr);
                o.add("iterations", &result.iterations, 1);
                o.add("per column", result.iters);
                o.add("rel", result.rel);
            }
            o.add("x", x);
            return o;
        })) << "k "
            << k;
    }
}

// ---- aggregation -------------------------------------------------------------------------

// The two counting kernels steer the matching passes through their counters,
// so equal aggregates mean equal counts in every pass. A grid Laplacian (all
// couplings tied) and a random nonsymmetric matrix with planted row lengths,
// neither a multiple of the 256-row block.
TEST_F(HostSchedule, AggregationGivesTheAggregatesOfTheEmulatedKernels) {
    std::mt19937 rng(8);
    const Csr<double> grid = grid_laplacian(15);
    Csr<float> laplacian;
    laplacian.rows = laplacian.cols = grid.rows;
    laplacian.ptr = grid.ptr;
    laplacian.idx = grid.idx;
    laplacian.val.assign(grid.val.begin(), grid.val.end());
    for (const Csr<float>& a : {laplacian, random_csr<float>(3001, 3001, 12, rng)}) {
        EXPECT_TRUE(schedules_match([&] {
            std::vector<int> aggregates(a.rows, -1);
            const int count =
                select_size4(a.rows, a.nnz(), a.ptr.data(), a.idx.data(), a.val.data(), aggregates.data(), kStream);
            Outputs o;
            o.add("count", &count, 1);
            o.add("aggregates", aggregates);
            return o;
        })) << a.rows
            << " rows";
    }
}

// ---- pattern builder ---------------------------------------------------------------------

// Count then fill; both results.
template <typename Count, typename Fill>
Outputs run_pattern(int n_rows, Count count, Fill fill) {
    std::vector<int> out_ptr(n_rows + 1, -1);
    const int nnz = count(out_ptr.data());
    std::vector<int> out_idx(nnz, -1);
    fill(out_ptr.data(), out_idx.data());
    Outputs o;
    o.add("nnz", &nnz, 1);
    o.add("out_ptr", out_ptr);
    o.add("out_idx", out_idx);
    return o;
}

// A corner CSR over random tetrahedra (nodes 0..499, so that rows repeat
// nodes), rows of the planted corner counts and 0..30; `widest` corners in
// the last row (more than 512 corners give one row per block). With `far`,
// a third of the nodes are shifted below 0 or around 2^24, values that no
// mesh index takes but the kernels accept.
TEST_F(HostSchedule, IncidentNodeRows) {
    for (const auto& [widest, far] : {std::pair{40, false}, {600, false}, {40, true}}) {
        std::mt19937 rng(widest + far);
        const int n_tet = 900, n_rows = 203;
        std::uniform_int_distribution<int> node(0, 499), corner(0, 4 * n_tet - 1), length(0, 30), shift(0, 2);
        std::vector<int> tet_nodes(4 * n_tet), ptr{0}, idx;
        for (int& t : tet_nodes) {
            t = node(rng);
            if (far && shift(rng) == 0) t += t % 2 ? -1000 : (1 << 24) - 250;
        }
        for (int s = 0; s < n_rows; ++s) {
            const int len = s < static_cast<int>(std::size(kPlantedLengths)) ? kPlantedLengths[s]
                            : s + 1 == n_rows                                ? widest
                                                                             : length(rng);
            for (int q = 0; q < len; ++q) idx.push_back(corner(rng));
            ptr.push_back(static_cast<int>(idx.size()));
        }
        EXPECT_TRUE(schedules_match([&] {
            return run_pattern(
                n_rows,
                [&](int* out_ptr) {
                    return count_incident_node_csr(tet_nodes.data(), ptr.data(), idx.data(), out_ptr, n_rows, kStream);
                },
                [&](const int* out_ptr, int* out_idx) {
                    fill_incident_node_csr(tet_nodes.data(), ptr.data(), idx.data(), out_ptr, out_idx, n_rows, kStream);
                });
        })) << "widest "
            << widest << (far ? ", far nodes" : "");
    }
}

// Rings of the planted sizes (33 and 100 take more than one 32-position chunk
// when grown) and 0..12; min_nodes from "every slot keeps its ring" to
// "every slot grows".
TEST_F(HostSchedule, PatchRows) {
    std::mt19937 rng(21);
    const int n_slots = 150;
    const Csr<float> rings = random_csr<float>(n_slots, 400, 12, rng);
    std::uniform_int_distribution<int> slot(0, n_slots - 1);
    std::vector<int> neighbour(rings.idx.size());
    for (int& s : neighbour) s = slot(rng);
    for (int min_nodes : {-1, 0, 5, 10, 101}) {
        EXPECT_TRUE(schedules_match([&] {
            return run_pattern(
                n_slots,
                [&](int* out_ptr) {
                    return count_patch_csr(rings.ptr.data(), rings.idx.data(), neighbour.data(), min_nodes, out_ptr,
                                           n_slots, kStream);
                },
                [&](const int* out_ptr, int* out_idx) {
                    fill_patch_csr(rings.ptr.data(), rings.idx.data(), neighbour.data(), min_nodes, out_ptr, out_idx,
                                   n_slots, kStream);
                });
        })) << "min_nodes "
            << min_nodes;
    }
}

// Point counts that leave the last block of either schedule partly empty
// (and one below a single CUDA thread's four points), dipole counts across the
// 128-dipole tiles; the points surround the dipoles, so every sum mixes signs.
TEST_F(HostSchedule, DipoleSum) {
    for (const auto& [n_pts, n_dip] : {std::pair{3, 1}, {515, 128}, {515, 129}, {2049, 300}}) {
        std::mt19937 rng(n_pts + n_dip);
        const std::vector<float> s = uniform<float>(3 * n_dip, rng, -0.1, 0.1);
        const std::vector<float> r = uniform<float>(3 * n_pts, rng, -0.3, 0.3);
        std::vector<float> mp = uniform<float>(6 * n_dip, rng), sn(n_dip);
        for (int d = 0; d < n_dip; ++d)
            sn[d] = s[3 * d] * s[3 * d] + s[3 * d + 1] * s[3 * d + 1] + s[3 * d + 2] * s[3 * d + 2];
        EXPECT_TRUE(schedules_match([&] {
            std::vector<float> out(3 * n_pts + 3, kUnwritten);
            launch_dadt(s.data(), mp.data(), sn.data(), r.data(), out.data(), n_dip, n_pts, 1e6f, 1e-7f, kStream);
            Outputs o;
            o.add("dadt", out);
            return o;
        })) << n_pts
            << " points, " << n_dip << " dipoles";
    }
}

// ---- per-placement element and node kernels ----------------------------------------------

// Random tetrahedra over n_nodes nodes (rows of the node2corner CSR therefore
// differ in length, some are empty), with every per-element, per-node and
// per-placement array the right-hand side, the field, the moments and the
// recovered fields read; slots are the nodes. With distinct_nodes no
// tetrahedron names a node twice (n_nodes >= 4).
struct Tets {
    int n_nodes, n_tet;
    std::vector<int> tet_nodes, ptr{0}, idx;
    std::vector<float> g, neg_vc;
    std::vector<std::vector<float>> dadt_elm, dadt_nodes;
    std::vector<double> v;  // row-major (n_nodes, kMaxPlacements)

    Tets(int n_nodes_, int n_tet_, std::mt19937& rng, bool distinct_nodes = false) : n_nodes(n_nodes_), n_tet(n_tet_) {
        std::uniform_int_distribution<int> node(0, n_nodes - 1);
        tet_nodes.resize(4 * n_tet);
        for (int c = 0; c < 4 * n_tet; ++c) {
            const auto first = tet_nodes.begin() + (c - c % 4), at = tet_nodes.begin() + c;
            do *at = node(rng);
            while (distinct_nodes && std::find(first, at, *at) != at);
        }
        std::vector<std::vector<int>> corners(n_nodes);
        for (int c = 0; c < 4 * n_tet; ++c) corners[tet_nodes[c]].push_back(c);
        for (const auto& row : corners) {
            idx.insert(idx.end(), row.begin(), row.end());
            ptr.push_back(static_cast<int>(idx.size()));
        }
        g = uniform<float>(12 * n_tet, rng, -50.0, 50.0);
        neg_vc = uniform<float>(n_tet, rng, -1e-6, -1e-9);
        for (int p = 0; p < kMaxPlacements; ++p) {
            dadt_elm.push_back(uniform<float>(3 * n_tet, rng));
            dadt_nodes.push_back(uniform<float>(3 * n_nodes, rng));
        }
        v = uniform<double>(static_cast<std::size_t>(n_nodes) * kMaxPlacements, rng);
    }
};

template <typename T>
std::vector<const T*> pointers(const std::vector<std::vector<T>>& arrays, int k) {
    std::vector<const T*> p;
    for (int c = 0; c < k; ++c) p.push_back(arrays[c].data());
    return p;
}

template <typename T>
std::vector<T*> pointers(std::vector<std::vector<T>>& arrays) {
    std::vector<T*> p;
    for (auto& a : arrays) p.push_back(a.data());
    return p;
}

// Element counts around the host schedule's 512 items per block (and one
// tetrahedron); one and several placements, and a width no solver block has.
TEST_F(HostSchedule, ElementAndNodeKernels) {
    for (const auto& [n_nodes, n_tet] : {std::pair{4, 1}, {300, 511}, {700, 1537}}) {
        std::mt19937 rng(n_tet);
        const Tets m(n_nodes, n_tet, rng);
        // HPR-shaped weights: a random patch of nodes per slot, three per entry.
        const Csr<float> patches = random_csr<float>(n_nodes, n_nodes, 20, rng);
        const std::vector<float> w3 = uniform<float>(3 * patches.idx.size(), rng);
        const std::vector<float> w1 = uniform<float>(m.idx.size(), rng);
        std::vector<int> slot_node(n_nodes);
        for (int s = 0; s < n_nodes; ++s) slot_node[s] = s;
        for (int k : {1, 3, 8}) {
            EXPECT_TRUE(schedules_match(
                [&] {
                    Outputs o;
                    auto per_placement = [&](int per_item, int items) {
                        return std::vector<std::vector<float>>(k, std::vector<float>(per_item * items, kUnwritten));
                    };
                    const std::vector<const float*> dadt_elm = pointers(m.dadt_elm, k);

                    std::vector<float> average(3 * n_tet, kUnwritten), b(n_nodes, kUnwritten),
                        b_staged(n_nodes, kUnwritten), b_block(static_cast<std::size_t>(n_nodes) * k, kUnwritten);
                    launch_dadt_element_average(m.dadt_nodes[0].data(), m.tet_nodes.data(), average.data(), n_tet,
                                                kStream);
                    launch_rhs(dadt_elm[0], m.g.data(), m.neg_vc.data(), m.ptr.data(), m.idx.data(), b.data(), n_nodes,
                               kStream);
                    launch_rhs_staged(dadt_elm[0], m.g.data(), m.neg_vc.data(), m.ptr.data(), m.idx.data(),
                                      b_staged.data(), n_nodes, n_tet, kStream);
                    launch_rhs_staged_block(dadt_elm.data(), m.g.data(), m.neg_vc.data(), m.ptr.data(), m.idx.data(),
                                            b_block.data(), n_nodes, n_tet, k, kStream);
                    o.add("element average", average);
                    o.add("rhs", b);
                    o.add("rhs staged", b_staged);
                    o.add("rhs block", b_block);

                    // The potential block holds eight columns; the first k are used.
                    std::vector<double> v_k(static_cast<std::size_t>(n_nodes) * k);
                    for (int i = 0; i < n_nodes; ++i)
                        for (int c = 0; c < k; ++c)
                            v_k[static_cast<std::size_t>(i) * k + c] = m.v[i * kMaxPlacements + c];
                    auto e = per_placement(3, n_tet), magn = per_placement(1, n_tet);
                    std::vector<float> e_single(3 * n_tet, kUnwritten), magn_single(n_tet, kUnwritten);
                    launch_reconstruct(m.v.data(), m.tet_nodes.data(), m.g.data(), dadt_elm[0], e_single.data(),
                                       magn_single.data(), n_tet, kStream);
                    launch_reconstruct_block(v_k.data(), m.tet_nodes.data(), m.g.data(), dadt_elm.data(),
                                             pointers(e).data(), pointers(magn).data(), n_tet, k, kStream);
                    o.add("E", e_single);
                    o.add("|E|", magn_single);
                    for (int c = 0; c < k; ++c) {
                        o.add("E block " + std::to_string(c), e[c]);
                        o.add("|E| block " + std::to_string(c), magn[c]);
                    }

                    std::vector<double> sum(n_tet, 0.5), sumsq(n_tet, 0.25);
                    launch_accumulate_moments(magn[0].data(), sum.data(), sumsq.data(), n_tet, kStream);
                    o.add("sum", sum);
                    o.add("sum of squares", sumsq);

                    auto hpr = per_placement(3, n_nodes), spr = per_placement(3, n_nodes);
                    auto rec_e = per_placement(3, n_tet), rec_magn = per_placement(1, n_tet);
                    launch_hpr_grad(m.v.data(), w3.data(), patches.ptr.data(), patches.idx.data(), slot_node.data(),
                                    pointers(m.dadt_nodes, k).data(), pointers(hpr).data(), n_nodes, k, kMaxPlacements,
                                    kStream);
                    launch_recover_nodes(pointers(e, k).data(), w1.data(), m.ptr.data(), m.idx.data(),
                                         pointers(spr).data(), n_nodes, k, kStream);
                    launch_recover_elements(pointers(hpr, k).data(), m.tet_nodes.data(), pointers(rec_e).data(),
                                            pointers(rec_magn).data(), n_tet, k, kStream);
                    for (int c = 0; c < k; ++c) {
                        o.add("HPR slots " + std::to_string(c), hpr[c]);
                        o.add("SPR slots " + std::to_string(c), spr[c]);
                        o.add("recovered E " + std::to_string(c), rec_e[c]);
                        o.add("recovered |E| " + std::to_string(c), rec_magn[c]);
                    }
                    return o;
                },
                false))
                << n_tet << " tetrahedra, k = " << k;
        }
    }
}

// ---- mesh preparation ------------------------------------------------------------------

// The kernels of independent items that prepare a mesh: gradients and
// volumes, the Morton sort key, the stiffness rows on the node adjacency (the
// pattern kernels, warp kernels, give it) and the smoother scaling of that
// matrix; element counts around the 512 items of a host block.
TEST_F(HostSchedule, MeshPreparationKernels) {
    for (const auto& [n_nodes, n_tet] : {std::pair{4, 1}, {300, 511}, {700, 1537}}) {
        std::mt19937 rng(n_tet);
        const Tets m(n_nodes, n_tet, rng, true);
        const std::vector<double> nodes_mm = uniform<double>(3 * n_nodes, rng, -100.0, 100.0);
        const std::vector<double> scale = uniform<double>(n_tet, rng, 1e-9, 1e-6);
        std::vector<int> inverse(n_nodes);
        for (int i = 0; i < n_nodes; ++i) inverse[i] = i;
        std::shuffle(inverse.begin(), inverse.end(), rng);
        EXPECT_TRUE(schedules_match(
            [&] {
                std::vector<double> g(12 * n_tet, kUnwritten), vols(n_tet, kUnwritten);
                launch_p1_gradients(nodes_mm.data(), m.tet_nodes.data(), g.data(), vols.data(), n_tet, kStream);
                std::vector<int> lowest(n_tet, -1);
                launch_tet_lowest_node(inverse.data(), m.tet_nodes.data(), lowest.data(), n_tet, kStream);
                std::vector<int> indptr(n_nodes + 1, -1);
                const int nnz = count_incident_node_csr(m.tet_nodes.data(), m.ptr.data(), m.idx.data(), indptr.data(),
                                                        n_nodes, kStream);
                std::vector<int> indices(nnz, -1);
                fill_incident_node_csr(m.tet_nodes.data(), m.ptr.data(), m.idx.data(), indptr.data(), indices.data(),
                                       n_nodes, kStream);
                std::vector<double> data(nnz, kUnwritten);
                launch_stiffness_rows(g.data(), scale.data(), m.tet_nodes.data(), m.ptr.data(), m.idx.data(),
                                      indptr.data(), indices.data(), data.data(), n_nodes, kStream);
                const std::vector<float> data32(data.begin(), data.end());
                std::vector<float> dinv(n_nodes, kUnwritten);
                launch_l1_dinv(indptr.data(), indices.data(), data32.data(), dinv.data(), n_nodes, kStream);
                Outputs o;
                o.add("gradients", g);
                o.add("volumes", vols);
                o.add("lowest node", lowest);
                o.add("pattern offsets", indptr);
                o.add("pattern columns", indices);
                o.add("stiffness", data);
                o.add("l1 scaling", dinv);
                return o;
            },
            false))
            << n_tet << " tetrahedra";
    }
}

// The stiffness rows on a pattern whose rows lack some of their tetrahedra's
// nodes (every third column left out): the terms of a missing column go to
// where a search for it ends, in either schedule.
TEST_F(HostSchedule, StiffnessRowsOnAThinnedPattern) {
    std::mt19937 rng(7);
    const int n_nodes = 300, n_tet = 700;
    const Tets m(n_nodes, n_tet, rng, true);
    const std::vector<double> g = uniform<double>(12 * n_tet, rng, -1.0, 1.0);
    const std::vector<double> scale = uniform<double>(n_tet, rng, 1e-9, 1e-6);
    std::vector<int> indptr(n_nodes + 1);
    const int nnz =
        count_incident_node_csr(m.tet_nodes.data(), m.ptr.data(), m.idx.data(), indptr.data(), n_nodes, kStream);
    std::vector<int> full(nnz);
    fill_incident_node_csr(m.tet_nodes.data(), m.ptr.data(), m.idx.data(), indptr.data(), full.data(), n_nodes,
                           kStream);
    std::vector<int> thin_ptr{0}, thin;
    for (int i = 0; i < n_nodes; ++i) {
        for (int p = indptr[i]; p < indptr[i + 1]; ++p)
            if ((p - indptr[i]) % 3 != 1) thin.push_back(full[p]);
        thin_ptr.push_back(static_cast<int>(thin.size()));
    }
    EXPECT_TRUE(schedules_match(
        [&] {
            std::vector<double> data(thin.size(), kUnwritten);
            launch_stiffness_rows(g.data(), scale.data(), m.tet_nodes.data(), m.ptr.data(), m.idx.data(),
                                  thin_ptr.data(), thin.data(), data.data(), n_nodes, kStream);
            Outputs o;
            o.add("stiffness", data);
            return o;
        },
        false));
}

}  // namespace
}  // namespace coilfield
