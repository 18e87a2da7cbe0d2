#pragma once
// A small deterministic generator for the synthetic data set (splitmix64 with
// Box-Muller normals). Each part of the data set draws from its own stream,
// derived from the seed and a tag, so tuning one part leaves the others as
// they were.

#include <cmath>
#include <cstdint>

namespace synth {

class Rng {
 public:
  Rng(uint64_t seed, uint64_t tag) : s_(mix(seed ^ mix(tag + 0x5851F42D4C957F2Dull))) {}

  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    return mix_step(z);
  }
  // Uniform on the open interval (0, 1).
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Integer uniform on lo..hi inclusive.
  int integer(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool chance(double p) { return uniform() < p; }
  double normal() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double a = 6.283185307179586 * uniform();
    spare_ = r * std::sin(a);
    have_spare_ = true;
    return r * std::cos(a);
  }
  double lognormal(double median, double log_sd) { return median * std::exp(log_sd * normal()); }

 private:
  static uint64_t mix_step(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  static uint64_t mix(uint64_t z) { return mix_step(z + 0x9E3779B97F4A7C15ull); }

  uint64_t s_;
  double spare_ = 0;
  bool have_spare_ = false;
};

}  // namespace synth
