// Grouping of a mixed stack into incoherent layers and coherent sub-stacks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "scalar.hpp"

namespace filmstack {
namespace {

struct LayoutCase {
  std::string flags;
  std::vector<std::size_t> incoherent;
  std::vector<std::int32_t> gaps;
  std::vector<std::vector<std::size_t>> sub_stack_layers;  // layer numbers of each sub-stack
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << '"' << c.flags << '"'; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, GroupsFlags) {
  const LayoutCase& tc = GetParam();
  const std::size_t N = tc.flags.size();
  // Index and thickness encode the layer number, so the copies can be traced.
  std::vector<cplx> n(N);
  std::vector<double> d(N);
  for (std::size_t k = 0; k < N; ++k) {
    n[k] = cplx{1.0 + static_cast<double>(k), 0.01 * static_cast<double>(k)};
    d[k] = 10.0 * static_cast<double>(k);
  }
  const IncoherentLayout lay = build_incoherent_layout(n.data(), d.data(), tc.flags.data(), N);
  EXPECT_EQ(lay.num_incoherent, tc.incoherent.size());
  EXPECT_EQ(lay.incoherent_indices, tc.incoherent);
  EXPECT_EQ(lay.gap_sub_stack, tc.gaps);
  ASSERT_EQ(lay.num_sub_stacks, tc.sub_stack_layers.size());
  ASSERT_EQ(lay.sub_stack_n.size(), tc.sub_stack_layers.size());
  ASSERT_EQ(lay.sub_stack_d.size(), tc.sub_stack_layers.size());
  for (std::size_t s = 0; s < tc.sub_stack_layers.size(); ++s) {
    std::vector<cplx> want_n;
    std::vector<double> want_d;
    for (std::size_t k : tc.sub_stack_layers[s]) {
      want_n.push_back(n[k]);
      want_d.push_back(d[k]);
    }
    EXPECT_EQ(lay.sub_stack_n[s], want_n) << "sub-stack " << s;
    EXPECT_EQ(lay.sub_stack_d[s], want_d) << "sub-stack " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Layout,
    ::testing::Values(LayoutCase{"ici", {0, 2}, {0}, {{0, 1, 2}}},
                      // Touching pair in front: sub-stack 0 fills gap 1, front layer is 1.
                      LayoutCase{"iici", {0, 1, 3}, {-1, 0}, {{1, 2, 3}}},
                      // Layer 3 closes one sub-stack and opens the next.
                      LayoutCase{"iccici", {0, 3, 5}, {0, 1}, {{0, 1, 2, 3}, {3, 4, 5}}},
                      LayoutCase{"iiii", {0, 1, 2, 3}, {-1, -1, -1}, {}},
                      // Coherent layers outside the first and last incoherent layer: no place.
                      LayoutCase{"cicic", {1, 3}, {0}, {{1, 2, 3}}},
                      // Only lower-case 'i' is incoherent.
                      LayoutCase{"iIxci", {0, 4}, {0}, {{0, 1, 2, 3, 4}}},
                      LayoutCase{"cic", {1}, {}, {}}));

TEST(LayoutErrors, NoIncoherentLayer) {
  const std::vector<cplx> n{1.0, 1.5, 1.0};
  const std::vector<double> d{0.0, 10.0, 0.0};
  for (const char* flags : {"ccc", "III"}) {
    try {
      build_incoherent_layout(n.data(), d.data(), flags, 3);
      FAIL() << "expected length_error";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "vector too long");
    }
  }
}

}  // namespace
}  // namespace filmstack
