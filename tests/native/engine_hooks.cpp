// Test-only module for the prioritised QP engine: solves one problem given
// as arrays several times over, counting the heap allocations of each solve
// with the counter of a malloc that the test preloads; and the eigenvalues
// its levels read from their Gram matrices. Never installed.

#include <dlfcn.h>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <vector>

#include "core/shared/gram_spectrum.hpp"
#include "core/shared/priority_qp.hpp"

namespace nb = nanobind;

namespace {

using Counter = long (*)();

// Looks the counter up by name across every loaded object with RTLD_DEFAULT, so it resolves only
// when a library exporting kivarno_test_malloc_count is loaded, as by preloading. Without one it
// throws instead of returning null, so no caller has to check the pointer.
Counter allocation_counter() {
  auto counter = reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "kivarno_test_malloc_count"));
  if (counter == nullptr) throw std::runtime_error("no counting malloc is preloaded");
  return counter;
}

}  // namespace

NB_MODULE(_kivarno_test_engine, m) {
  // Returns one allocation count per repeat and only the status of the last solve. Because one
  // solver, x and outcomes vector are reused across the repeats, the counts after the first show
  // whether a warm solve still allocates.
  m.def(
      "allocations_per_solve",
      [](const std::vector<Eigen::MatrixXd> &jacobians, const std::vector<Eigen::VectorXd> &goals,
         const std::vector<int> &levels, const std::vector<int> &modes,
         const Eigen::VectorXd &box_lower, const Eigen::VectorXd &box_upper,
         const Eigen::MatrixXd &C, const Eigen::VectorXd &lower, const Eigen::VectorXd &upper,
         double damping_threshold, int repeats, double null_motion_price) {
        const std::size_t count = jacobians.size();
        // Only these four sizes are checked here; the box, C and bound sizes go to the solver
        // unchecked.
        if (goals.size() != count || levels.size() != count || modes.size() != count)
          throw std::invalid_argument("one goal, level and mode per Jacobian");
        const Counter counter = allocation_counter();
        std::vector<kivarno::PriorityObjective> objectives(count);
        for (std::size_t i = 0; i < count; ++i) {
          // Objectives hold pointers into the argument vectors, which outlive every solve in this
          // call.
          objectives[i].jacobian = &jacobians[i];
          objectives[i].goal = &goals[i];
          objectives[i].level = levels[i];
          objectives[i].mode = static_cast<kivarno::TaskSolveMode>(modes[i]);
        }
        kivarno::PrioritySettings settings;
        settings.damping_threshold = damping_threshold;
        // The damping is fixed at 0.1 here and is not taken from the caller.
        settings.damping = 0.1;
        settings.null_motion_price = null_motion_price;
        kivarno::PriorityQpSolver solver;
        Eigen::VectorXd x;
        std::vector<kivarno::ObjectiveOutcome> outcomes;
        std::vector<long> allocations;
        kivarno::SolverStatus status = kivarno::SolverStatus::SUCCESS;
        for (int r = 0; r < repeats; ++r) {
          // The difference between the two counter reads covers the solve call and its .status
          // read only. For example, readings of 410 and 416 record 6.
          const long before = counter();
          status = solver.solve(objectives, box_lower, box_upper, C, lower, upper, settings, x,
                                outcomes)
                       .status;
          allocations.push_back(counter() - before);
        }
        return nb::make_tuple(allocations, static_cast<int>(status), x);
      },
      nb::arg("jacobians"), nb::arg("goals"), nb::arg("levels"), nb::arg("modes"),
      nb::arg("box_lower"), nb::arg("box_upper"), nb::arg("C"), nb::arg("lower"),
      nb::arg("upper"), nb::arg("damping_threshold"), nb::arg("repeats"),
      nb::arg("null_motion_price") = 0.0);
  m.def(
      "gram_spectrum",
      [](Eigen::MatrixXd G, double cut) {
        // The extremes, how many eigenvalues lie below `cut`, and those
        // eigenpairs, as the engine asks for them (extremes first).
        kivarno::GramSpectrum spectrum;
        // The later calls get the matrix that reduce was given, not the untouched G.
        Eigen::MatrixXd reduced = G;
        spectrum.reduce(reduced);
        double largest = 0.0, smallest = 0.0;
        spectrum.extremes(largest, smallest);
        // The number of eigenvalues below cut is also the number of eigenpairs that lowest is
        // asked for.
        const Eigen::Index below = spectrum.count_below(cut);
        Eigen::VectorXd values;
        Eigen::MatrixXd vectors;
        spectrum.lowest(reduced, below, values, vectors);
        Eigen::VectorXd all_values;
        Eigen::MatrixXd all_vectors;
        spectrum.all(reduced, all_values, all_vectors);
        return nb::make_tuple(largest, smallest, below, values, vectors, all_values, all_vectors);
      },
      nb::arg("G"), nb::arg("cut"));
  m.def(
      "gram_extremes_from",
      [](Eigen::MatrixXd G, double above, double below) {
        // The extremes as a caller with guesses of them asks for them.
        kivarno::GramSpectrum spectrum;
        // G arrives by value, so the reduction works on this call's own matrix.
        spectrum.reduce(G);
        double largest = 0.0, smallest = 0.0;
        // The guesses are passed on exactly as the caller gave them.
        spectrum.extremes_from(above, below, largest, smallest);
        return nb::make_tuple(largest, smallest);
      },
      nb::arg("G"), nb::arg("above"), nb::arg("below"));
}
