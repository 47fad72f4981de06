#include "monitor.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine.hpp"

namespace filmstack::monitoring {

namespace {

void check(const monitor::Chip& chip, const monitor::FilmRule& r) {
  const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
  if (chip.pols != 1 && chip.pols != 2) {
    fail("the chip is read in 1 or 2 polarisations, got " + std::to_string(chip.pols) + ".");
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
  if (r.rule == monitor::Rule::kTurningPoint && r.table_count > 0 && r.table_x == nullptr) {
    fail("the turning point's table has no values.");
  }
}

}  // namespace

void deposit(const monitor::Chip& chip, const monitor::FilmRule& rule, const Runs& runs,
             double* final_nm, double* grown_nm, std::uint8_t* terminated, int threads) {
  check(chip, rule);
  struct NoState {};
  const std::int64_t P = chip.pols;
  const std::int64_t work = rule.samples - rule.look + 1;
  engine::run_points<NoState>(
      runs.R, 16,
      [&](NoState&, std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
          const monitor::Growth growth(chip, runs.M + 4 * P * r, runs.kq[r], runs.eta + P * r);
          monitor::RunFilm run;
          run.rate_error = runs.rate_error[r];
          run.shutter_nm = runs.shutter_nm[r];
          run.ratio = runs.ratio[r];
          run.rate_key = runs.keys[3 * r];
          run.signal_key = runs.keys[3 * r + 1];
          run.gain_key = runs.keys[3 * r + 2];
          const monitor::Outcome out = monitor::deposit(rule, growth, run);
          final_nm[r] = out.final_nm;
          grown_nm[r] = out.grown_nm;
          terminated[r] = out.terminated ? 1 : 0;
        }
      },
      work, threads);
}

}  // namespace filmstack::monitoring
