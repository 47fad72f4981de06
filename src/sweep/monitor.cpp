#include "monitor.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine.hpp"

namespace filmstack::monitoring {

namespace {

void check(const std::vector<monitor::Chip>& chips, const monitor::FilmRule& r) {
  const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
  if (chips.empty()) {
    fail("the monitor needs at least one wavelength.");
  }
  for (const monitor::Chip& chip : chips) {
    if (chip.pols != 1 && chip.pols != 2) {
      fail("the chip is read in 1 or 2 polarisations, got " + std::to_string(chip.pols) + ".");
    }
  }
  if (r.rule != monitor::Rule::kSpectrum && chips.size() != 1) {
    fail("level and turning-point monitoring read one wavelength, got " +
         std::to_string(chips.size()) + ".");
  }
  if (!(std::isfinite(r.dt) && r.dt > 0.0) || !(std::isfinite(r.rate) && r.rate > 0.0)) {
    fail("the sample step and the rate must be finite and > 0.");
  }
  if (r.window < 3) {
    fail("the fit window needs at least 3 samples, got " + std::to_string(r.window) + ".");
  }
  if (r.samples < 1 || r.look < 0 || r.first < r.look) {
    fail("the samples to watch must start at or before the first the rule may close at.");
  }
  if (r.rule == monitor::Rule::kLevel && r.bias_count < r.samples - r.look) {
    fail("the level's bias needs one value per sample from the first one the fits read: " +
         std::to_string(r.samples - r.look) + ", got " + std::to_string(r.bias_count) + ".");
  }
  if (r.rule != monitor::Rule::kLevel && r.table_count > 0 && r.table_x == nullptr) {
    fail("the turning point's table has no values.");
  }
}

}  // namespace

void deposit(const std::vector<monitor::Chip>& chips, const monitor::FilmRule& rule,
             const Runs& runs, double* final_nm, double* grown_nm, std::uint8_t* terminated,
             int threads) {
  check(chips, rule);
  if (rule.rule == monitor::Rule::kSpectrum && runs.target == nullptr) {
    throw std::invalid_argument(
        "broadband monitoring needs the predicted spectrum at the film's end.");
  }
  struct NoState {};
  const auto W = static_cast<std::int64_t>(chips.size());
  const std::int64_t P = chips[0].pols;
  const std::int64_t work = (rule.samples - rule.look + 1) * W;
  engine::run_points<NoState>(
      runs.R, 16,
      [&](NoState&, std::int64_t r0, std::int64_t r1) {
        std::vector<monitor::Growth> growth;
        growth.reserve(chips.size());
        for (std::int64_t r = r0; r < r1; ++r) {
          growth.clear();
          for (std::int64_t w = 0; w < W; ++w) {
            const std::int64_t at = r * W + w;
            growth.emplace_back(chips[static_cast<std::size_t>(w)], runs.M + 4 * P * at,
                                runs.kq[at], runs.eta + P * at);
          }
          monitor::RunFilm run;
          run.rate_error = runs.rate_error[r];
          run.shutter_nm = runs.shutter_nm[r];
          run.ratio = runs.ratio[r];
          const std::uint64_t* keys = runs.keys + (1 + 2 * W) * r;
          run.rate_key = keys[0];
          run.noise_keys = keys + 1;
          if (runs.target != nullptr) {
            run.target = runs.target + (runs.target_runs ? W * r : 0);
          }
          const monitor::Outcome out = monitor::deposit(rule, growth.data(), W, run);
          final_nm[r] = out.final_nm;
          grown_nm[r] = out.grown_nm;
          terminated[r] = out.terminated ? 1 : 0;
        }
      },
      work, threads);
}

}  // namespace filmstack::monitoring
