// NativeVCycle: smoother coefficients against the Chebyshev polynomial they
// stand for, the half-precision packing, the V-cycle against a plain C++
// evaluation that follows the promised operation order (bitwise), against
// closed forms in float64 (tolerance), the block/single-column promise and
// the growth of the multi-column buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "amg/vcycle.hpp"

namespace coilfield {
namespace {

const cudaStream_t kStream = nullptr;

class VCycle : public ::testing::Test {
protected:
    void SetUp() override { simt::testing::reset(); }
    void TearDown() override { simt::testing::reset(); }
};

std::int64_t launches() { return simt::testing::counters().launches; }
std::int64_t live_allocations() { return simt::testing::counters().live_allocations; }

::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "first difference at " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// ---- a small hierarchy ------------------------------------------------------------

struct Csr {
    int rows = 0, cols = 0;
    std::vector<int> ptr{0}, idx;
    std::vector<float> val;
    void add(int j, float v) {
        idx.push_back(j);
        val.push_back(v);
    }
    void end_row() {
        ptr.push_back(static_cast<int>(idx.size()));
        ++rows;
    }
    int nnz() const { return static_cast<int>(idx.size()); }
};

// Symmetric, diagonally dominant band matrix with varying couplings.
Csr band_matrix(int n, int half_band) {
    auto weight = [](int i, int j) { return 0.5f + static_cast<float>((i * 7919 + j * 104729) % 1000) / 1000.0f; };
    Csr a;
    a.cols = n;
    for (int i = 0; i < n; ++i) {
        float diag = 0.1f;
        for (int j = std::max(0, i - half_band); j <= std::min(n - 1, i + half_band); ++j)
            if (j != i) diag += weight(std::min(i, j), std::max(i, j));
        for (int j = std::max(0, i - half_band); j <= std::min(n - 1, i + half_band); ++j)
            a.add(j, j == i ? diag : -weight(std::min(i, j), std::max(i, j)));
        a.end_row();
    }
    return a;
}

std::vector<double> dense(const Csr& a) {
    std::vector<double> d(static_cast<std::size_t>(a.rows) * a.cols, 0.0);
    for (int i = 0; i < a.rows; ++i)
        for (int j = a.ptr[i]; j < a.ptr[i + 1]; ++j) d[static_cast<std::size_t>(i) * a.cols + a.idx[j]] = a.val[j];
    return d;
}

Csr sparse(int rows, int cols, const std::vector<double>& d) {
    Csr a;
    a.cols = cols;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j)
            if (d[static_cast<std::size_t>(i) * cols + j] != 0.0)
                a.add(j, static_cast<float>(d[static_cast<std::size_t>(i) * cols + j]));
        a.end_row();
    }
    return a;
}

Csr transpose(const Csr& a) {
    std::vector<double> d = dense(a), t(d.size());
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j)
            t[static_cast<std::size_t>(j) * a.rows + i] = d[static_cast<std::size_t>(i) * a.cols + j];
    return sparse(a.cols, a.rows, t);
}

std::vector<double> matmul(const std::vector<double>& a, const std::vector<double>& b, int n, int m, int p) {
    std::vector<double> c(static_cast<std::size_t>(n) * p, 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < m; ++k)
            for (int j = 0; j < p; ++j) c[static_cast<std::size_t>(i) * p + j] += a[i * m + k] * b[k * p + j];
    return c;
}

std::vector<double> inverse(std::vector<double> a, int n) {
    std::vector<double> inv(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
        for (int j = 0; j < n; ++j) {
            std::swap(a[c * n + j], a[piv * n + j]);
            std::swap(inv[c * n + j], inv[piv * n + j]);
        }
        const double p = a[c * n + c];
        for (int j = 0; j < n; ++j) {
            a[c * n + j] /= p;
            inv[c * n + j] /= p;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r * n + c];
            for (int j = 0; j < n; ++j) {
                a[r * n + j] -= f * a[c * n + j];
                inv[r * n + j] -= f * inv[c * n + j];
            }
        }
    }
    return inv;
}

struct TestLevel {
    Csr a, p, r;
    std::vector<float> dinv;
};

struct Hierarchy {
    std::vector<TestLevel> levels;
    int coarse_n = 0;
    std::vector<float> ainv;
};

// Aggregates of consecutive pairs with unequal weights, R = P^T, Galerkin
// coarse matrices, l1 smoother scaling, exact float32 coarse inverse.
Hierarchy make_hierarchy(int n, int half_band, int n_levels) {
    Hierarchy h;
    Csr a = band_matrix(n, half_band);
    for (int l = 0; l < n_levels; ++l) {
        TestLevel level;
        const int nc = (a.rows + 1) / 2;
        level.p.cols = nc;
        for (int i = 0; i < a.rows; ++i) {
            level.p.add(i / 2, i % 2 ? 0.75f : 1.0f);
            level.p.end_row();
        }
        level.r = transpose(level.p);
        for (int i = 0; i < a.rows; ++i) {
            float s = 0.0f;
            for (int j = a.ptr[i]; j < a.ptr[i + 1]; ++j) s += std::fabs(a.val[j]);
            level.dinv.push_back(1.0f / s);
        }
        const std::vector<double> rap =
            matmul(matmul(dense(level.r), dense(a), nc, a.rows, a.rows), dense(level.p), nc, a.rows, nc);
        level.a = a;
        h.levels.push_back(level);
        a = sparse(nc, nc, rap);
    }
    h.coarse_n = a.rows;
    for (double v : inverse(dense(a), a.rows)) h.ainv.push_back(static_cast<float>(v));
    return h;
}

void load(NativeVCycle& vc, const Hierarchy& h, bool finalize = true) {
    for (const TestLevel& l : h.levels)
        vc.add_level(l.a.rows, l.a.nnz(), l.p.cols, l.p.nnz(), l.a.ptr.data(), l.a.idx.data(), l.a.val.data(),
                     l.dinv.data(), l.p.ptr.data(), l.p.idx.data(), l.p.val.data(), l.r.ptr.data(), l.r.idx.data(),
                     l.r.val.data());
    vc.set_coarse(h.coarse_n, h.ainv.data());
    if (finalize) vc.finalize();
}

std::vector<float> test_vector(std::size_t n, unsigned seed) {
    std::vector<float> v(n);
    unsigned s = seed * 2654435761u + 1u;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
    return v;
}

// ---- the reference cycle -------------------------------------------------------------

// A level's matrix as the cycle uses it: half values relative to a row scale.
struct PackedRows {
    std::vector<float> scale, half;
};

PackedRows pack(const Csr& a) {
    PackedRows p;
    for (int i = 0; i < a.rows; ++i) {
        float s = 0.0f;
        for (int j = a.ptr[i]; j < a.ptr[i + 1]; ++j) s = std::max(s, std::fabs(a.val[j]));
        if (!(s > 0.0f)) s = 1.0f;
        const float inv = 1.0f / s;
        p.scale.push_back(s);
        for (int j = a.ptr[i]; j < a.ptr[i + 1]; ++j)
            p.half.push_back(static_cast<float>(static_cast<_Float16>(inv * a.val[j])));
    }
    return p;
}

// Row i of a sparse matrix times x, split over `lanes` lanes (lane l takes
// entries l, l + lanes, ...) and summed by a shuffle-down tree.
float lane_product(const std::vector<int>& ptr, const std::vector<int>& idx, const std::vector<float>& val, int i,
                   int lanes, const std::vector<float>& x) {
    float part[32];
    for (int l = 0; l < lanes; ++l) {
        float acc = 0.0f;
        for (int j = ptr[i] + l; j < ptr[i + 1]; j += lanes) acc = std::fma(val[j], x[idx[j]], acc);
        part[l] = acc;
    }
    for (int off = lanes / 2; off > 0; off /= 2)
        for (int l = 0; l < off; ++l) part[l] = part[l] + part[l + off];
    return part[0];
}

// One V-cycle in plain float32 over fresh vectors, level by level, recursively.
struct ReferenceCycle {
    const Hierarchy& h;
    const NativeVCycle& vc;  // for the coefficients, degree and threads per row
    std::vector<PackedRows> packed;

    ReferenceCycle(const Hierarchy& hierarchy, const NativeVCycle& object) : h(hierarchy), vc(object) {
        for (const TestLevel& l : h.levels) packed.push_back(pack(l.a));
    }

    std::vector<float> apply(const std::vector<float>& v) const { return cycle(0, v); }

    float product(int lv, int i, const std::vector<float>& x) const {
        const Csr& a = h.levels[lv].a;
        return packed[lv].scale[i] * lane_product(a.ptr, a.idx, packed[lv].half, i, vc.levels[lv].threads_per_row, x);
    }

    std::vector<float> step(int lv, const std::vector<float>& f, const std::vector<float>& cur,
                            const std::vector<float>& prev, float a, float b, float c) const {
        std::vector<float> out(f.size());
        for (std::size_t i = 0; i < f.size(); ++i) {
            const float e = f[i] - product(lv, static_cast<int>(i), cur);
            out[i] = std::fma(c * h.levels[lv].dinv[i], e, std::fma(a, cur[i], b * prev[i]));
        }
        return out;
    }

    std::vector<float> coarse(const std::vector<float>& f) const {
        const int n = h.coarse_n;
        std::vector<float> out(n);
        std::vector<int> ptr(n + 1), idx(static_cast<std::size_t>(n) * n);
        for (int i = 0; i <= n; ++i) ptr[i] = i * n;
        for (std::size_t j = 0; j < idx.size(); ++j) idx[j] = static_cast<int>(j % n);
        for (int i = 0; i < n; ++i) out[i] = lane_product(ptr, idx, h.ainv, i, 32, f);
        return out;
    }

    std::vector<float> cycle(int lv, const std::vector<float>& f) const {
        if (lv == static_cast<int>(h.levels.size())) return coarse(f);
        const TestLevel& l = h.levels[lv];
        const int d = vc.degree;
        // pre-smoothing from zero
        std::vector<float> x(f.size()), prev;
        for (std::size_t i = 0; i < f.size(); ++i) x[i] = (vc.cheb_a[0] * l.dinv[i]) * f[i];
        prev = x;
        for (int k = 1; k < d; ++k) {
            std::vector<float> next = step(lv, f, x, prev, vc.cheb_a[k], k == 1 ? 0.0f : vc.cheb_b[k], vc.cheb_c[k]);
            prev = x;
            x = next;
        }
        // coarse correction
        std::vector<float> r(f.size());
        for (std::size_t i = 0; i < f.size(); ++i) r[i] = f[i] - product(lv, static_cast<int>(i), x);
        std::vector<float> fc(l.r.rows);
        for (int i = 0; i < l.r.rows; ++i) fc[i] = lane_product(l.r.ptr, l.r.idx, l.r.val, i, 32, r);
        const std::vector<float> c = cycle(lv + 1, fc);
        for (int i = 0; i < l.p.rows; ++i) {
            float acc = 0.0f;
            for (int j = l.p.ptr[i]; j < l.p.ptr[i + 1]; ++j) acc = std::fma(l.p.val[j], c[l.p.idx[j]], acc);
            x[i] = acc + x[i];
        }
        // post-smoothing from there
        prev = x;
        x = step(lv, f, x, x, 1.0f, 0.0f, vc.cheb_a[0]);
        for (int k = 1; k < d; ++k) {
            std::vector<float> next = step(lv, f, x, prev, vc.cheb_a[k], vc.cheb_b[k], vc.cheb_c[k]);
            prev = x;
            x = next;
        }
        return x;
    }
};

std::vector<float> apply_once(NativeVCycle& vc, const std::vector<float>& v) {
    std::vector<float> z(v.size(), std::numeric_limits<float>::quiet_NaN());
    vc.apply(static_cast<int>(v.size()), v.data(), z.data(), kStream);
    return z;
}

// ---- smoother coefficients -----------------------------------------------------------

TEST_F(VCycle, NewObjectIsOneDampedJacobiStep) {
    NativeVCycle vc;
    EXPECT_EQ(vc.n_levels(), 0);
    EXPECT_EQ(vc.degree, 1);
    EXPECT_EQ(vc.cheb_a[0], 1.6f);
    EXPECT_FALSE(vc.finalized);
    EXPECT_EQ(vc.block_capacity, 0);
}

TEST_F(VCycle, InstanceIdsCountObjects) {
    NativeVCycle first;
    NativeVCycle second;
    EXPECT_GE(first.instance_id, 1);
    EXPECT_EQ(second.instance_id, first.instance_id + 1);
}

TEST_F(VCycle, ChebyshevCoefficientsOfDegreeTwo) {
    NativeVCycle vc;
    vc.set_smoother(2, 4.0f);
    EXPECT_EQ(vc.degree, 2);
    EXPECT_FLOAT_EQ(vc.cheb_a[0], 1.6f);
    EXPECT_FLOAT_EQ(vc.cheb_a[1], 1.2195122f);
    EXPECT_FLOAT_EQ(vc.cheb_b[1], -0.2195122f);
    EXPECT_FLOAT_EQ(vc.cheb_c[1], 1.9512197f);
    EXPECT_EQ(vc.cheb_b[0], 0.0f);
    EXPECT_EQ(vc.cheb_c[0], 0.0f);
    for (int k = 2; k < 8; ++k) EXPECT_TRUE(vc.cheb_a[k] == 0.0f && vc.cheb_b[k] == 0.0f && vc.cheb_c[k] == 0.0f);
}

// The recurrence run on the scalar problem lambda x = 1 from x = 0 leaves the
// residual T_d((theta - lambda) / delta) / T_d(theta / delta).
TEST_F(VCycle, ChebyshevCoefficientsGiveTheScaledChebyshevPolynomial) {
    for (float ratio : {4.0f, 30.0f}) {
        for (int d = 1; d <= 8; ++d) {
            NativeVCycle vc;
            vc.set_smoother(d, ratio);
            const double theta = (1.0 + 1.0 / ratio) / 2, delta = (1.0 - 1.0 / ratio) / 2;
            for (int t = 0; t <= 16; ++t) {
                const double lambda = 1.0 / ratio + t * (2 * delta) / 16;
                double prev = 0.0, x = vc.cheb_a[0];
                for (int k = 1; k < d; ++k) {
                    const double next = vc.cheb_a[k] * x + vc.cheb_b[k] * prev + vc.cheb_c[k] * (1.0 - lambda * x);
                    prev = x;
                    x = next;
                }
                const double arg = std::clamp((theta - lambda) / delta, -1.0, 1.0);
                const double want = std::cos(d * std::acos(arg)) / std::cosh(d * std::acosh(theta / delta));
                EXPECT_NEAR(1.0 - lambda * x, want, 2e-5) << "degree " << d << " ratio " << ratio << " at " << lambda;
            }
        }
    }
}

TEST_F(VCycle, RefusedSmootherLeavesCoefficientsUnchanged) {
    NativeVCycle vc;
    vc.set_smoother(3, 10.0f);
    const float a1 = vc.cheb_a[1];
    EXPECT_EQ(error_of([&] { vc.set_smoother(9, 4.0f); }), "NativeVCycle: smoother degree out of range");
    EXPECT_EQ(error_of([&] { vc.set_smoother(2, std::numeric_limits<float>::quiet_NaN()); }),
              "NativeVCycle: smoother lower_ratio must exceed 1");
    EXPECT_EQ(vc.degree, 3);
    EXPECT_EQ(vc.cheb_a[1], a1);
}

// ---- half-precision packing -------------------------------------------------------------

TEST_F(VCycle, PacksRowsRelativeToTheirLargestMagnitude) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // rows: all zero, {1e6, -3e6}, empty, NaN beside 2 and -0.5, an ordinary row
    const std::vector<std::vector<float>> rows = {
        {0.0f, 0.0f}, {1e6f, -3e6f}, {}, {nan, 2.0f, -0.5f}, {0.3f, -7.0f, 1e-3f}};
    Csr a;
    a.cols = 5;
    for (const auto& row : rows) {
        for (std::size_t j = 0; j < row.size(); ++j) a.add(static_cast<int>(j), row[j]);
        a.end_row();
    }
    const std::vector<float> dinv(5, 1.0f), p_val(5, 1.0f);
    const std::vector<int> p_ptr = {0, 1, 2, 3, 4, 5}, p_idx = {0, 0, 0, 0, 0}, r_ptr = {0, 5}, r_idx = {0, 1, 2, 3, 4};
    NativeVCycle vc;
    vc.add_level(5, a.nnz(), 1, 5, a.ptr.data(), a.idx.data(), a.val.data(), dinv.data(), p_ptr.data(), p_idx.data(),
                 p_val.data(), r_ptr.data(), r_idx.data(), p_val.data());
    const NativeVCycle::Level& level = vc.levels[0];
    auto half_at = [&](int j) { return __half2float(level.values.get()[j]); };
    auto rounded = [](float inv, float v) { return static_cast<float>(static_cast<_Float16>(inv * v)); };
    const float* scale = level.row_scale.get();
    EXPECT_EQ(scale[0], 1.0f);
    EXPECT_EQ(half_at(0), 0.0f);
    EXPECT_EQ(half_at(1), 0.0f);
    EXPECT_EQ(scale[1], 3e6f);
    EXPECT_EQ(half_at(2), rounded(1.0f / 3e6f, 1e6f));
    EXPECT_NEAR(half_at(2), 1.0f / 3.0f, 1e-3f);
    EXPECT_EQ(half_at(3), -1.0f);
    EXPECT_EQ(scale[2], 1.0f);
    EXPECT_EQ(scale[3], 2.0f);
    EXPECT_TRUE(std::isnan(half_at(4)));
    EXPECT_EQ(half_at(5), 1.0f);
    EXPECT_EQ(half_at(6), -0.25f);
    EXPECT_EQ(scale[4], 7.0f);
    for (int j = 7; j < 10; ++j) EXPECT_EQ(half_at(j), rounded(1.0f / 7.0f, a.val[j])) << j;
    EXPECT_EQ(level.threads_per_row, 32);  // 5 rows fill no device
    EXPECT_FALSE(level.b);                 // the finest level borrows the caller's vector
}

// ---- the cycle -------------------------------------------------------------------------

struct CycleCase {
    int degree;
    int multiprocessors;
    int n;
    int half_band;
    int n_levels;
    int threads_per_row;  // expected on the finest level
    friend std::ostream& operator<<(std::ostream& os, const CycleCase& c) {
        return os << "degree " << c.degree << ", " << c.multiprocessors << " SMs, n " << c.n << ", half band "
                  << c.half_band << ", " << c.n_levels << " levels, " << c.threads_per_row << " threads per row";
    }
};

class VCycleReference : public VCycle, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(VCycleReference, MatchesTheReferenceBitwiseAndRepeats) {
    const CycleCase c = GetParam();
    simt::testing::set_multiprocessor_count(c.multiprocessors);
    const Hierarchy h = make_hierarchy(c.n, c.half_band, c.n_levels);
    NativeVCycle vc;
    vc.set_smoother(c.degree, 4.0f);
    load(vc, h);
    ASSERT_EQ(vc.levels[0].threads_per_row, c.threads_per_row);
    for (std::size_t i = 1; i < vc.levels.size(); ++i) EXPECT_TRUE(vc.levels[i].b);

    const std::vector<float> v = test_vector(c.n, 7);
    const std::vector<float> z = apply_once(vc, v);
    EXPECT_TRUE(same_bits(z, ReferenceCycle(h, vc).apply(v)));
    // Stale work buffers and block order do not matter.
    simt::testing::set_block_order(simt::testing::BlockOrder::shuffled, 3);
    (void)apply_once(vc, test_vector(c.n, 8));
    EXPECT_TRUE(same_bits(apply_once(vc, v), z));
}

INSTANTIATE_TEST_SUITE_P(VCycle, VCycleReference,
                         ::testing::Values(CycleCase{1, 1, 64, 1, 2, 16}, CycleCase{2, 1, 64, 1, 2, 16},
                                           CycleCase{3, 1, 128, 1, 2, 8}, CycleCase{8, 1, 40, 2, 2, 32},
                                           CycleCase{2, 1, 256, 1, 1, 4},
                                           // more than 127 entries per row on average
                                           CycleCase{3, 1, 200, 80, 1, 32},
                                           // few rows on a large device
                                           CycleCase{2, 100, 64, 1, 1, 32}));

// Degree 1, lower_ratio 4, identity coarse inverse: x = 1.6 D^-1 v, then
// z is one damped Jacobi step from x + P R (v - A x). Evaluated in float64.
TEST_F(VCycle, DampedJacobiCycleWithIdentityCoarseInverse) {
    Hierarchy h = make_hierarchy(50, 2, 1);
    h.ainv.assign(static_cast<std::size_t>(h.coarse_n) * h.coarse_n, 0.0f);
    for (int i = 0; i < h.coarse_n; ++i) h.ainv[static_cast<std::size_t>(i) * h.coarse_n + i] = 1.0f;
    NativeVCycle vc;
    load(vc, h);
    const std::vector<float> v = test_vector(50, 11);
    const std::vector<float> z = apply_once(vc, v);

    const TestLevel& l = h.levels[0];
    const PackedRows packed = pack(l.a);
    auto residual = [&](const std::vector<double>& x) {
        std::vector<double> r(50);
        for (int i = 0; i < 50; ++i) {
            double ax = 0.0;
            for (int j = l.a.ptr[i]; j < l.a.ptr[i + 1]; ++j)
                ax += double(packed.scale[i]) * packed.half[j] * x[l.a.idx[j]];
            r[i] = v[i] - ax;
        }
        return r;
    };
    std::vector<double> x(50);
    for (int i = 0; i < 50; ++i) x[i] = 1.6 * l.dinv[i] * v[i];
    const std::vector<double> r = residual(x);
    const std::vector<double> pr = matmul(dense(l.p), matmul(dense(l.r), r, h.coarse_n, 50, 1), 50, h.coarse_n, 1);
    for (int i = 0; i < 50; ++i) x[i] += pr[i];
    const std::vector<double> r2 = residual(x);
    for (int i = 0; i < 50; ++i) EXPECT_NEAR(z[i], x[i] + 1.6 * l.dinv[i] * r2[i], 1e-5 * (1 + std::fabs(x[i]))) << i;
}

TEST_F(VCycle, ZeroLevelsMultiplyByTheCoarseInverse) {
    const int n = 40;  // more than one entry per lane
    const std::vector<float> ainv = test_vector(static_cast<std::size_t>(n) * n, 5), v = test_vector(n, 6);
    NativeVCycle vc;
    vc.set_coarse(n, ainv.data());
    vc.finalize();
    const std::int64_t before = launches();
    const std::vector<float> z = apply_once(vc, v);
    EXPECT_EQ(launches() - before, 1);
    for (int i = 0; i < n; ++i) {
        double want = 0.0;
        for (int j = 0; j < n; ++j) want += double(ainv[static_cast<std::size_t>(i) * n + j]) * v[j];
        EXPECT_NEAR(z[i], want, 1e-5) << i;
    }
    std::vector<float> out(n + 1);
    EXPECT_EQ(error_of([&] { vc.apply(n + 1, out.data(), out.data(), kStream); }), "NativeVCycle: size mismatch");
}

TEST_F(VCycle, ApplicationRefusedBeforeFinalizeEnqueuesNothing) {
    const Hierarchy h = make_hierarchy(16, 1, 1);
    NativeVCycle vc;
    load(vc, h, /*finalize=*/false);
    std::vector<float> v(16, 1.0f), z(16 * 3);
    const std::int64_t before = launches();
    EXPECT_EQ(error_of([&] { vc.apply(16, v.data(), z.data(), kStream); }), "NativeVCycle: apply before finalize");
    // readiness comes before the width check
    EXPECT_EQ(error_of([&] { vc.apply_block(16, 3, z.data(), z.data(), kStream); }),
              "NativeVCycle: apply_block before finalize");
    EXPECT_EQ(launches(), before);
    vc.finalize();
    EXPECT_EQ(error_of([&] { vc.apply(15, v.data(), z.data(), kStream); }), "NativeVCycle: size mismatch");
    EXPECT_EQ(error_of([&] { vc.apply_block(15, 3, z.data(), z.data(), kStream); }), "NativeVCycle: size mismatch");
    EXPECT_EQ(error_of([&] { vc.apply_block(16, 3, z.data(), z.data(), kStream); }),
              "V-cycle block apply supports k in {2, 4, 8}");
    EXPECT_EQ(launches(), before);
    EXPECT_EQ(vc.block_capacity, 0);
}

TEST_F(VCycle, BlockColumnsEqualSingleColumnApplications) {
    const int n = 48;
    const Hierarchy h = make_hierarchy(n, 2, 2);
    NativeVCycle vc;
    vc.set_smoother(3, 8.0f);
    load(vc, h);
    for (int k : {1, 2, 4, 8}) {
        std::vector<float> V(static_cast<std::size_t>(n) * k), Z(V.size(), std::numeric_limits<float>::quiet_NaN());
        std::vector<std::vector<float>> columns;
        for (int q = 0; q < k; ++q) {
            columns.push_back(test_vector(n, 20 + q));
            for (int i = 0; i < n; ++i) V[static_cast<std::size_t>(i) * k + q] = columns[q][i];
        }
        vc.apply_block(n, k, V.data(), Z.data(), kStream);
        EXPECT_GE(vc.block_capacity, k);
        for (int q = 0; q < k; ++q) {
            std::vector<float> zq(n);
            for (int i = 0; i < n; ++i) zq[i] = Z[static_cast<std::size_t>(i) * k + q];
            EXPECT_TRUE(same_bits(zq, apply_once(vc, columns[q]))) << "k " << k << " column " << q;
        }
    }
    EXPECT_FALSE(vc.levels[0].bk);
    EXPECT_TRUE(vc.levels[1].bk);
}

TEST_F(VCycle, BadThreadsPerRowIsRefused) {
    const Hierarchy h = make_hierarchy(16, 1, 1);
    NativeVCycle vc;
    load(vc, h);
    vc.levels[0].threads_per_row = 5;
    std::vector<float> v(16, 1.0f), z(16);
    EXPECT_EQ(error_of([&] { vc.apply(16, v.data(), z.data(), kStream); }),
              "V-cycle threads-per-row must be one of {4, 8, 16, 32}");
}

// ---- multi-column work buffers ---------------------------------------------------------

TEST_F(VCycle, BlockBuffersOnlyGrow) {
    const int n = 32;
    const Hierarchy h = make_hierarchy(n, 1, 2);
    NativeVCycle vc;
    load(vc, h);
    // level 0: xk, rk; level 1: bk, xk, rk; coarse: bk, xk
    const int per_growth = 7;

    std::int64_t live = live_allocations();
    vc.ensure_block_buffers(4);
    EXPECT_EQ(live_allocations() - live, per_growth);
    EXPECT_EQ(vc.block_capacity, 4);
    const std::uint64_t generation = vc.block_generation;
    const float* xk = vc.levels[0].xk.get();

    live = live_allocations();
    vc.ensure_block_buffers(2);
    std::vector<float> V(n * 2, 1.0f), Z(n * 2);
    vc.apply_block(n, 2, V.data(), Z.data(), kStream);
    EXPECT_EQ(live_allocations(), live);
    EXPECT_EQ(vc.block_generation, generation);
    EXPECT_EQ(vc.levels[0].xk.get(), xk);

    // The last of the seven allocations fails: nothing is kept half-grown.
    simt::testing::inject_fault(simt::testing::Call::alloc, per_growth, cudaErrorMemoryAllocation);
    EXPECT_EQ(error_of([&] { vc.ensure_block_buffers(8); }).rfind("vcycle CUDA error (coarse xk): ", 0), 0u);
    EXPECT_EQ(vc.block_capacity, 0);
    EXPECT_GT(vc.block_generation, generation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once, by the exception

    vc.ensure_block_buffers(8);
    EXPECT_EQ(vc.block_capacity, 8);
    EXPECT_EQ(live_allocations(), live);
    const std::uint64_t grown = vc.block_generation;
    std::vector<float> V8(n * 8, 1.0f), Z8(n * 8);
    vc.apply_block(n, 8, V8.data(), Z8.data(), kStream);
    vc.apply_block(n, 4, V8.data(), Z8.data(), kStream);
    EXPECT_EQ(vc.block_generation, grown);
    EXPECT_EQ(live_allocations(), live);
}

}  // namespace
}  // namespace coilfield
