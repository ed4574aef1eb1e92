// Python entry functions of the two velocity QP solvers.

#include <cstdint>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "module/registration.hpp"
#include "velocity_qp/constrained_weighted_solver.hpp"
#include "velocity_qp/multi_objective_solver.hpp"
#include "velocity_qp/velocity_qp_options.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using velocity_qp::VelocityQpOptions;

// Packs the seven tuning arguments into VelocityQpOptions by positional brace initialisation, so
// the argument order must follow the member order of VelocityQpOptions. Braces reject a double
// narrowed into a uint32 member. However, two swapped doubles, such as the two tolerances, would
// compile and silently exchange values.
VelocityQpOptions make_options(double solver_tolerance, double solver_tight_tolerance,
                               std::uint32_t max_iters, double norm_threshold,
                               std::uint32_t max_zero_scale_iters, double sr_tolerance,
                               double sr_damping) {
  return {solver_tolerance,     solver_tight_tolerance, max_iters, norm_threshold,
          max_zero_scale_iters, sr_tolerance,           sr_damping};
}

// Flattens the options into separate arguments so Python can set each one as its own keyword. The
// arguments are forwarded to the solver unchanged.
SolverResult multi_objective_entry(const std::vector<VectorXd> &goals,
                                   const std::vector<MatrixXd> &jacobians, const MatrixXd &C,
                                   const VectorXd &lower_limits, const VectorXd &upper_limits,
                                   double solver_tolerance, double solver_tight_tolerance,
                                   std::uint32_t max_iters, double norm_threshold,
                                   std::uint32_t max_zero_scale_iters, double sr_tolerance,
                                   double sr_damping) {
  return velocity_qp::solve_multi_objective_velocity(
      goals, jacobians, C, lower_limits, upper_limits,
      make_options(solver_tolerance, solver_tight_tolerance, max_iters, norm_threshold,
                   max_zero_scale_iters, sr_tolerance, sr_damping));
}

// The constrained weighted solver gives each objective without a weight entry a weight of 1.0, and
// it turns a negative, NaN or infinite weight into 0. An empty list therefore weighs every
// objective equally.
SolverResult constrained_weighted_entry(const std::vector<VectorXd> &goals,
                                        const std::vector<MatrixXd> &jacobians, const MatrixXd &C,
                                        const VectorXd &lower_limits, const VectorXd &upper_limits,
                                        const std::vector<double> &objective_weights,
                                        double solver_tolerance, double solver_tight_tolerance,
                                        std::uint32_t max_iters, double norm_threshold,
                                        std::uint32_t max_zero_scale_iters, double sr_tolerance,
                                        double sr_damping) {
  // Here max_iters only raises the cap on active-set additions above a floor of the one-sided row
  // count plus 20. With the default of 20 and 6 one-sided rows, the cap is 26. The regularisation
  // is sr_tolerance squared with a floor of 1e-12, which the default of 1e-6 meets exactly.
  return velocity_qp::solve_constrained_weighted_velocity(
      goals, jacobians, C, lower_limits, upper_limits, objective_weights,
      make_options(solver_tolerance, solver_tight_tolerance, max_iters, norm_threshold,
                   max_zero_scale_iters, sr_tolerance, sr_damping));
}

}  // namespace

// The defaults for all seven options live only in these keyword declarations, not in make_options.
// The two functions state the same values separately, so a changed default has to be written in
// both m.def calls.
void bind_velocity_qp(nb::module_ &m) {
  m.def("computeMultiObjectiveVelocitySolutionEigen", &multi_objective_entry, "goals"_a,
        "jacobians"_a, "C"_a, "lower_limits"_a, "upper_limits"_a, "solver_tolerance"_a = 1e-06,
        "solver_tight_tolerance"_a = 1e-10, "max_iters"_a = 20u, "norm_threshold"_a = 10000000000.0,
        "max_zero_scale_iters"_a = 2u, "sr_tolerance"_a = 1e-06, "sr_damping"_a = 0.1,
        // nanobind drops one leading line feed of a docstring; the text itself
        // starts with one.
        "\n\n          Full multi-task velocity IK using Eigen types. Preferred API.\n          ");

  // objective_weights sits right after the constraint bounds, so a positional Python call passes
  // it before the tolerances. The docstring is split over adjacent string literals, which the
  // compiler joins into one.
  m.def("computeConstrainedWeightedVelocitySolutionEigen", &constrained_weighted_entry, "goals"_a,
        "jacobians"_a, "C"_a, "lower_limits"_a, "upper_limits"_a,
        "objective_weights"_a = std::vector<double>{}, "solver_tolerance"_a = 1e-06,
        "solver_tight_tolerance"_a = 1e-10, "max_iters"_a = 20u, "norm_threshold"_a = 10000000000.0,
        "max_zero_scale_iters"_a = 2u, "sr_tolerance"_a = 1e-06, "sr_damping"_a = 0.1,
        "\n\n          Constrained weighted velocity IK. Stacks all objectives with\n"
        "          sqrt(weight) row scaling and solves one hard-constrained MIN_ERROR\n"
        "          objective against C/lower/upper.\n          ");
}

}  // namespace kivarno::bindings
