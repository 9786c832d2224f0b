// The placement scan's host schedule against the emulated CUDA kernel: with
// host schedules off launch_place runs the scan kernel under warp emulation,
// with them on its host schedule; the transforms and flags must have the same
// bits for every multiprocessor count and chunk count. The scalp is a seeded
// triangle soup with ties planted where every level of the reduction meets
// them: exact copies of triangles in another thread, warp and chunk, and
// triangles that share an edge under a centre above that edge. Copies carry
// different normals, so that the winning index shows in the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "geometry/geometry.hpp"

namespace coilfield {
namespace {

const cudaStream_t kStream = nullptr;

struct Scalp {
    std::vector<double> a, b, c, tnorm;
    int n_tri() const { return static_cast<int>(a.size() / 3); }
};

void push3(std::vector<double>& v, double x, double y, double z) {
    v.push_back(x);
    v.push_back(y);
    v.push_back(z);
}

// Triangles with vertices in [-10, 10]^3 and random unit normals; triangle
// i + n/2 (i < 8) is a copy of triangle i, and triangles 8 and 9 share the
// edge from (0, 0, 0) to (1, 0, 0).
Scalp planted_scalp(int n_tri, std::mt19937& rng) {
    std::uniform_real_distribution<double> coord(-10.0, 10.0);
    std::normal_distribution<double> normal;
    Scalp s;
    for (int t = 0; t < n_tri; ++t) {
        for (auto* v : {&s.a, &s.b, &s.c}) push3(*v, coord(rng), coord(rng), coord(rng));
        const double x = normal(rng), y = normal(rng), z = normal(rng), r = std::sqrt(x * x + y * y + z * z);
        push3(s.tnorm, x / r, y / r, z / r);
    }
    const int half = n_tri / 2;
    for (int t = 0; t < 8 && t + half < n_tri && half > 0; ++t)
        for (auto* v : {&s.a, &s.b, &s.c})
            for (int k = 0; k < 3; ++k) (*v)[3 * (t + half) + k] = (*v)[3 * t + k];
    if (n_tri > 9) {
        const double edge_b[3] = {1.0, 0.0, 0.0};
        for (int t : {8, 9})
            for (int k = 0; k < 3; ++k) {
                s.a[3 * t + k] = 0.0;
                s.b[3 * t + k] = edge_b[k];
            }
        s.c[3 * 8 + 0] = 0.5, s.c[3 * 8 + 1] = 1.0, s.c[3 * 8 + 2] = 0.0;
        s.c[3 * 9 + 0] = 0.5, s.c[3 * 9 + 1] = -1.0, s.c[3 * 9 + 2] = 0.0;
    }
    return s;
}

// Centres: above the shared edge, at the copied triangles' centroids, and
// random points around the soup.
std::vector<double> planted_centres(const Scalp& s, int P, std::mt19937& rng) {
    std::uniform_real_distribution<double> coord(-15.0, 15.0);
    std::vector<double> centres;
    for (int p = 0; p < P; ++p) {
        if (p == 0) {
            push3(centres, 0.5, 0.0, 2.0);
        } else if (p < 9 && p - 1 < s.n_tri()) {
            const int t = p - 1;
            push3(centres, (s.a[3 * t] + s.b[3 * t] + s.c[3 * t]) / 3.0,
                  (s.a[3 * t + 1] + s.b[3 * t + 1] + s.c[3 * t + 1]) / 3.0,
                  (s.a[3 * t + 2] + s.b[3 * t + 2] + s.c[3 * t + 2]) / 3.0);
        } else {
            push3(centres, coord(rng), coord(rng), coord(rng));
        }
    }
    return centres;
}

struct Placed {
    std::vector<double> out;
    std::vector<int> degenerate;
    std::int64_t fiber_blocks;
};

Placed place(const Scalp& s, const std::vector<double>& centres, const std::vector<double>& handles,
             const std::vector<double>& dists, bool host_schedules) {
    const int P = static_cast<int>(dists.size());
    simt::testing::set_host_schedules(host_schedules);
    simt::testing::reset_counters();
    Placed r{std::vector<double>(16 * P, std::numeric_limits<double>::quiet_NaN()), std::vector<int>(P, -1), 0};
    launch_place(centres.data(), handles.data(), dists.data(), s.a.data(), s.b.data(), s.c.data(), s.tnorm.data(),
                 r.out.data(), r.degenerate.data(), P, s.n_tri(), kStream);
    EXPECT_EQ(cudaStreamSynchronize(kStream), cudaSuccess);
    r.fiber_blocks = simt::testing::counters().fiber_blocks;
    return r;
}

struct Case {
    int n_tri, P, sm;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.n_tri << " triangles, P " << c.P << ", sm " << c.sm; }

class PlaceScanSchedule : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { simt::testing::reset(); }
    void TearDown() override {
        simt::testing::reset();
        coilfield::testing::forget_place_multiprocessor_count();
    }
};

TEST_P(PlaceScanSchedule, HostScheduleHasTheEmulatedBits) {
    const Case c = GetParam();
    simt::testing::set_multiprocessor_count(c.sm);
    coilfield::testing::forget_place_multiprocessor_count();
    std::mt19937 rng(1000 + c.n_tri + c.P + c.sm);
    const Scalp s = planted_scalp(c.n_tri, rng);
    const std::vector<double> centres = planted_centres(s, c.P, rng);
    std::vector<double> handles = planted_centres(s, c.P, rng), dists(c.P);
    for (int p = 0; p < c.P; ++p) {
        handles[3 * p + 2] += 20.0;
        dists[p] = 0.5 * p;
    }

    const Placed emulated = place(s, centres, handles, dists, false);
    const Placed scheduled = place(s, centres, handles, dists, true);
    EXPECT_GT(emulated.fiber_blocks, 0) << "the emulated run used no warp kernel";
    EXPECT_EQ(scheduled.fiber_blocks, 0) << "blocks needed fibers with host schedules on";
    ASSERT_EQ(emulated.out.size(), scheduled.out.size());
    EXPECT_EQ(std::memcmp(emulated.out.data(), scheduled.out.data(), sizeof(double) * emulated.out.size()), 0);
    EXPECT_EQ(emulated.degenerate, scheduled.degenerate);
    for (double v : scheduled.out) ASSERT_FALSE(std::isnan(v)) << "an output left unwritten";
}

// Chunk counts min(ceil(n_tri / 1024), ceil(sm / P)) from 1 to 8, with
// chunks whose last one is short, and a last warp or block partly empty.
INSTANTIATE_TEST_SUITE_P(ChunkCounts, PlaceScanSchedule,
                         ::testing::Values(Case{1, 1, 1}, Case{20, 3, 4}, Case{300, 2, 1}, Case{1025, 1, 8},
                                           Case{3000, 1, 3}, Case{5000, 2, 9}, Case{8193, 1, 8}, Case{2500, 17, 40},
                                           Case{1024, 40, 80}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             const Case& c = info.param;
                             return "n" + std::to_string(c.n_tri) + "_P" + std::to_string(c.P) + "_sm" +
                                    std::to_string(c.sm);
                         });

// First calls from several threads at once share one multiprocessor-count
// query and give the frames of a call made alone.
TEST(PlaceMultiprocessorCount, ConcurrentFirstCallsAgree) {
    simt::testing::reset();
    simt::testing::set_multiprocessor_count(6);
    std::mt19937 rng(5);
    const Scalp s = planted_scalp(3000, rng);
    const std::vector<double> centres = planted_centres(s, 3, rng), dists(3, 1.0);
    const Placed alone = place(s, centres, centres, dists, true);
    coilfield::testing::forget_place_multiprocessor_count();
    std::vector<std::vector<double>> outs(8, std::vector<double>(16 * 3));
    std::vector<std::thread> threads;
    for (auto& out : outs)
        threads.emplace_back([&] {
            launch_place(centres.data(), centres.data(), dists.data(), s.a.data(), s.b.data(), s.c.data(),
                         s.tnorm.data(), out.data(), nullptr, 3, s.n_tri(), kStream);
        });
    for (auto& t : threads) t.join();
    for (const auto& out : outs) EXPECT_EQ(std::memcmp(out.data(), alone.out.data(), sizeof(double) * out.size()), 0);
    simt::testing::reset();
    coilfield::testing::forget_place_multiprocessor_count();
}

}  // namespace
}  // namespace coilfield
