/*
 * Generates the simulation draws and writes them as fixed-format text files in the current
 * directory. Each normal routine rebuilds a 4 by 4 block from an identity covariance, draws
 * through its factor from the shared uniform stream, and copies or exponentiates the result into
 * the generator arrays. The nu, kappa and cons routines reseed with fixed seeds, but the uniform
 * table continues the stream as the kappa normals left it, so the call order fixes its values.
 * Besides the stream, the only state passed between routines is the still-open mkappa.txt, which
 * make_cons_draws closes.
 */
#include "drawgen/drawgen.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "numlib/numlib.h"
#include "textio/textio.h"

namespace drawgen {

FArray<double, dims::n_cons, 4> nu_gen;
FArray<double, dims::n_cons, 4> kap_normal;
FArray<double, dims::n_cons, 4> kappa_gen;
FArray<double, dims::n_cons, 4> mkappa_gen;
FArray<double, dims::n_cps, dims::n_prod> cpsunif_gen;
FArray<double, dims::n_grp, 4> cons_normal_a;
FArray<double, dims::n_grp, 4> cons_normal_b;
FArray<double, dims::n_grp, 4, dims::n_draw_sets> consnu_gen;
FArray<double, dims::n_grp, 4, dims::n_draw_sets> conskappa_gen;
FArray<double, dims::n_grp, 4, dims::n_draw_sets> consmkappa_gen;

namespace {

// Fixed seeds make every run reproduce the same files. The uniform table has no seed of its own
// and depends on the kappa seed.
constexpr int32_t nu_seed = 123457;
constexpr int32_t kappa_seed = 223457;
constexpr int32_t cons_seed = 323457;

const textio::Format& fmt3() {
  static const textio::Format f("(3(1X,E15.7))");
  return f;
}
const textio::Format& fmt4() {
  static const textio::Format f("(4(1X,E15.7))");
  return f;
}
const textio::Format& fmt_row() {
  static const textio::Format f("(2112(1X,E15.7))");
  return f;
}

// "mkappa.txt" is written by make_kappa_draws and closed only when
// make_cons_draws opens "conskappa.txt".
std::unique_ptr<textio::OutFile> mkappa_file;

// The 4 by 4 covariance of a normal block: the single-precision identity,
// widened; and its upper Cholesky factor.
struct NormalBlock {
  FArray<float, 4, 4> identity;
  FArray<double, 4, 4> cov;
  FArray<double, 4, 4> factor;
  int rank = 0;

  void set_identity() {
    // Widening a float identity gives exactly 1 and 0 in the double covariance, so every call
    // builds the same block.
    numlib::identity_f(identity);
    for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 4; ++i) cov(i, j) = double(identity(i, j));
    numlib::DCHFAC(4, cov, 1.0e-5, rank, factor);
  }
};

NormalBlock nu_block, kappa_block, cons_block_a, cons_block_b;

double row_buffer[dims::n_prod];

}  // namespace

void make_nu_draws() {
  nu_block.set_identity();
  numlib::RNSET(nu_seed);
  numlib::DRNMVN(nu_block.factor, nu_gen);

  textio::OutFile out("nu.txt");
  for (int i = 1; i <= dims::n_cons; ++i) {
    auto rec = out.record(fmt3());
    for (int j = 1; j <= 4; ++j) rec << nu_gen(i, j);
  }
  out.close();
}

void make_kappa_draws() {
  kappa_block.set_identity();
  numlib::RNSET(kappa_seed);
  numlib::DRNMVN(kappa_block.factor, kap_normal);
  // Both arrays come from the same normal, so kappa_gen(i,j) * mkappa_gen(i,j) is 1 up to
  // rounding; a normal of 0.5 gives about 1.6487 and 0.6065.
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= dims::n_cons; ++i) {
      kappa_gen(i, j) = std::exp(kap_normal(i, j));
      mkappa_gen(i, j) = std::exp(-kap_normal(i, j));
    }

  textio::OutFile kappa("kappa.txt");
  // Resetting first closes any mkappa.txt left open by an earlier call before the same name is
  // opened again.
  mkappa_file.reset();
  mkappa_file = std::make_unique<textio::OutFile>("mkappa.txt");
  for (int i = 1; i <= dims::n_cons; ++i) {
    {
      auto rec = kappa.record(fmt4());
      for (int j = 1; j <= 4; ++j) rec << kappa_gen(i, j);
    }
    auto rec = mkappa_file->record(fmt4());
    for (int j = 1; j <= 4; ++j) rec << mkappa_gen(i, j);
  }
  kappa.close();
}

void make_cps_uniform_draws() {
  // There is no reseed here. Each row is one request of n_prod uniforms in row order, so row i
  // depends on every draw taken before it.
  for (int i = 1; i <= dims::n_cps; ++i) {
    numlib::DRNUN(dims::n_prod, row_buffer);
    for (int j = 1; j <= dims::n_prod; ++j) cpsunif_gen(i, j) = row_buffer[j - 1];
  }

  textio::OutFile out("cpsunif.txt");
  for (int i = 1; i <= dims::n_cps; ++i) {
    auto rec = out.record(fmt_row());
    for (int j = 1; j <= dims::n_prod; ++j) rec << cpsunif_gen(i, j);
  }
  out.close();
}

void make_cons_draws() {
  // One seed serves all draw sets, so set g's blocks a and b continue the stream after those of
  // set g-1.
  numlib::RNSET(cons_seed);
  for (int g = 1; g <= dims::n_draw_sets; ++g) {
    cons_block_a.set_identity();
    numlib::DRNMVN(cons_block_a.factor, cons_normal_a);
    for (int j = 1; j <= 4; ++j)
      for (int k = 1; k <= dims::n_grp; ++k) consnu_gen(k, j, g) = cons_normal_a(k, j);

    cons_block_b.set_identity();
    numlib::DRNMVN(cons_block_b.factor, cons_normal_b);
    for (int j = 1; j <= 4; ++j)
      for (int k = 1; k <= dims::n_grp; ++k) {
        conskappa_gen(k, j, g) = std::exp(cons_normal_b(k, j));
        consmkappa_gen(k, j, g) = std::exp(-cons_normal_b(k, j));
      }
  }

  textio::OutFile consnu("consnu.txt");
  // The null check lets this run even when make_kappa_draws was not called or its file is already
  // closed.
  if (mkappa_file) {
    mkappa_file->close();
    mkappa_file.reset();
  }
  textio::OutFile conskappa("conskappa.txt");
  textio::OutFile consmkappa("consmkappa.txt");
  for (int k = 1; k <= dims::n_grp; ++k) {
    for (int j = 1; j <= 4; ++j) {
      auto rec = consnu.record(fmt3());
      for (int g = 1; g <= dims::n_draw_sets; ++g) rec << consnu_gen(k, j, g);
    }
    for (int j = 1; j <= 4; ++j) {
      {
        auto rec = conskappa.record(fmt3());
        for (int g = 1; g <= dims::n_draw_sets; ++g) rec << conskappa_gen(k, j, g);
      }
      auto rec = consmkappa.record(fmt3());
      for (int g = 1; g <= dims::n_draw_sets; ++g) rec << consmkappa_gen(k, j, g);
    }
  }
  consnu.close();
  conskappa.close();
  consmkappa.close();
}

int make_draws_main() {
  numlib::set_flush_to_zero();
  try {
    make_nu_draws();
    make_kappa_draws();
    make_cps_uniform_draws();
    make_cons_draws();
  } catch (const textio::InputError& e) {
    // Resetting the pointer closes a mkappa.txt that is still open when a write fails.
    mkappa_file.reset();
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  return 0;
}

}  // namespace drawgen
