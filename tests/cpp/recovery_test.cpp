// The host schedule of the HPR weight kernel against the emulated warp
// kernel: weights and statuses must have the same bits. Patches are seeded,
// with the cases that steer the kernel planted: empty, too small for any
// rung, all members on the slot node, planar, the member counts at which a
// rung becomes possible or a second and third tile starts, and a member with a
// NaN or an infinite coordinate; an odd slot count leaves the last block's
// second warp idle, and slot counts that are not multiples of four leave the
// host schedule's last group of side-by-side slots short, in one host block
// or over several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "recovery/recovery.hpp"
#include "simt/testing.hpp"

namespace coilfield {
namespace {

const cudaStream_t kStream = nullptr;

struct Patches {
    std::vector<double> nodes;  // (n_nodes, 3)
    std::vector<int> pptr{0}, pidx, slot_node;

    int n_slots() const { return static_cast<int>(slot_node.size()); }
    void add(int node, const std::vector<int>& members) {
        slot_node.push_back(node);
        pidx.insert(pidx.end(), members.begin(), members.end());
        pptr.push_back(static_cast<int>(pidx.size()));
    }
};

// Nodes 0..n_planar-1 lie on the plane z = 10; the others fill a box of
// millimetre-like coordinates; the last node has a NaN coordinate, the one
// before it an infinite one.
Patches seeded_patches(int n_slots, std::uint32_t seed) {
    constexpr int kNodes = 400, kPlanar = 40;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(10.0, 30.0);
    Patches p;
    for (int i = 0; i < kNodes; ++i) {
        p.nodes.push_back(coord(rng));
        p.nodes.push_back(coord(rng));
        p.nodes.push_back(i < kPlanar ? 10.0 : coord(rng));
    }
    const int nan_node = kNodes - 1, inf_node = kNodes - 2;
    p.nodes[3 * nan_node + 1] = std::numeric_limits<double>::quiet_NaN();
    p.nodes[3 * inf_node] = std::numeric_limits<double>::infinity();

    std::uniform_int_distribution<int> any(kPlanar, kNodes - 3), planar(0, kPlanar - 1), length(0, 60);
    auto members = [&](int count, auto& pick) {
        std::vector<int> m;
        for (int j = 0; j < count; ++j) m.push_back(pick(rng));
        return m;
    };
    p.add(any(rng), {});
    p.add(any(rng), members(3, any));
    p.add(7 + kPlanar, std::vector<int>(12, 7 + kPlanar));  // every member on the slot node: h = 0
    p.add(planar(rng), members(30, planar));
    for (int count : {4, 8, 9, 19, 20, 32, 33, 64, 65, 70}) p.add(any(rng), members(count, any));
    std::vector<int> with_nan = members(25, any);
    with_nan[11] = nan_node;
    p.add(any(rng), with_nan);
    std::vector<int> with_inf = members(25, any);
    with_inf[5] = inf_node;
    p.add(any(rng), with_inf);
    while (p.n_slots() < n_slots) p.add(any(rng), members(length(rng), any));
    return p;
}

struct Result {
    std::vector<float> w;
    std::vector<int> status;
};

Result run_hpr(const Patches& p) {
    Result r{std::vector<float>(3 * p.pidx.size(), std::numeric_limits<float>::quiet_NaN()),
             std::vector<int>(p.n_slots(), -1)};
    launch_hpr_weights(p.nodes.data(), p.pptr.data(), p.pidx.data(), p.slot_node.data(), r.w.data(), r.status.data(),
                       p.n_slots(), kStream);
    return r;
}

class HprHostSchedule : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { simt::testing::reset(); }
    void TearDown() override { simt::testing::reset(); }
};

TEST_P(HprHostSchedule, WeightsAndStatusHaveTheBitsOfTheEmulatedKernel) {
    const Patches p = seeded_patches(GetParam(), 11u + GetParam());

    simt::testing::set_host_schedules(false);
    simt::testing::reset_counters();
    const Result emulated = run_hpr(p);
    EXPECT_GT(simt::testing::counters().fiber_blocks, 0) << "the emulated run used no warp kernel";

    simt::testing::set_host_schedules(true);
    simt::testing::reset_counters();
    const Result scheduled = run_hpr(p);
    EXPECT_EQ(simt::testing::counters().fiber_blocks, 0) << "the host schedule needed fibers";

    ASSERT_EQ(scheduled.status, emulated.status);
    ASSERT_EQ(0, std::memcmp(scheduled.w.data(), emulated.w.data(), sizeof(float) * emulated.w.size()));
    // The planted and random patches reach every rung and the no-gradient status.
    for (int rung = 0; rung <= 3; ++rung)
        EXPECT_NE(std::find(emulated.status.begin(), emulated.status.end(), rung), emulated.status.end())
            << "no slot took status " << rung;
}

INSTANTIATE_TEST_SUITE_P(SlotCounts, HprHostSchedule, ::testing::Values(61, 200, 1103),
                         [](const auto& info) { return "slots_" + std::to_string(info.param); });

// ---- block widths of the evaluation launchers ----------------------------------------

// Each launcher refuses a width outside 1..8 when there is work, and launches
// nothing, whatever the width, when there is none.
TEST(RecoveryLaunchers, RefuseUnsupportedBlockWidthsOnlyWithWork) {
    std::vector<float> f(24, 0.0f);
    std::vector<double> v(8, 0.0);
    std::vector<int> ptr{0, 0}, idx{0, 0, 0, 0};
    const float* in[9];
    float* out[9];
    for (int c = 0; c < 9; ++c) {
        in[c] = f.data();
        out[c] = f.data();
    }
    struct Case {
        const char* message;
        void (*run)(int count, int k, const float* const* in, float* const* out, const int* ptr, const int* idx,
                    const double* v, const float* w);
    };
    const Case cases[] = {
        {"hpr_grad: unsupported block width",
         [](int n, int k, const float* const* in, float* const* out, const int* ptr, const int* idx, const double* v,
            const float* w) { launch_hpr_grad(v, w, ptr, idx, idx, in, out, n, k, 8, kStream); }},
        {"recover_nodes: unsupported block width",
         [](int n, int k, const float* const* in, float* const* out, const int* ptr, const int* idx, const double*,
            const float* w) { launch_recover_nodes(in, w, ptr, idx, out, n, k, kStream); }},
        {"recover_elements: unsupported block width",
         [](int n, int k, const float* const* in, float* const* out, const int*, const int* idx, const double*,
            const float*) { launch_recover_elements(in, idx, out, out, n, k, kStream); }},
    };
    for (const Case& c : cases) {
        for (int k : {0, 9, -1}) {
            try {
                c.run(1, k, in, out, ptr.data(), idx.data(), v.data(), f.data());
                ADD_FAILURE() << c.message << ": k = " << k << " was accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_NO_THROW(c.run(0, k, in, out, ptr.data(), idx.data(), v.data(), f.data())) << c.message;
        }
        EXPECT_NO_THROW(c.run(1, 8, in, out, ptr.data(), idx.data(), v.data(), f.data())) << c.message;
    }
}

}  // namespace
}  // namespace coilfield
