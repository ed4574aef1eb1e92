// Names of the general rows a solve could not meet, for its message: an
// effort row by its joint, its limit and the torque the joint needs at zero
// acceleration, any other row by its family and its place among the rows
// the family appended.

#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {

std::string family_name(RowFamily family) {
  switch (family) {
    case RowFamily::AFFINE:
      return "an affine or next-velocity constraint row";
    case RowFamily::TASK_BOUNDS:
      return "a task acceleration bound";
    case RowFamily::CONTACTS:
      return "a contact row";
    case RowFamily::POSE:
      return "a pose constraint row";
    case RowFamily::COLLISION:
      return "a collision pair's row";
    case RowFamily::VELOCITY_COLLISION:
      return "a lifted velocity collision row";
    case RowFamily::BALANCE:
      return "a balance or momentum rate row";
    case RowFamily::EFFORT:
      return "an effort row";
  }
  return "a constraint row";
}

// The joint that velocity variable v belongs to.
std::string joint_of(const pinocchio::Model &model, Eigen::Index v) {
  for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints);
       ++joint)
    if (v >= model.idx_vs[joint] && v < model.idx_vs[joint] + model.nvs[joint])
      return "joint '" + model.names[joint] + "' (index " + std::to_string(v) + ")";
  return "velocity variable " + std::to_string(v);
}

// The effort row's velocity variable: effort rows are appended, in order,
// for the variables whose limit is finite.
Eigen::Index effort_variable(const Eigen::VectorXd &effort_limits, Eigen::Index k) {
  for (Eigen::Index v = 0; v < effort_limits.size(); ++v)
    if (std::isfinite(effort_limits[v]) && k-- == 0) return v;
  return -1;
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(3) << value;
  return text.str();
}

}  // namespace

std::string name_rows(const ConstraintRows &rows, const std::vector<Eigen::Index> &indices,
                      const pinocchio::Model &model, const Eigen::VectorXd &effort_limits) {
  std::string text;
  for (Eigen::Index r : indices) {
    RowFamily family = RowFamily::AFFINE;
    Eigen::Index first = 0;
    for (const auto &[begun, start] : rows.families)
      if (start <= r) {
        family = begun;
        first = start;
      }
    std::string name =
        family_name(family) + " (the family's row " + std::to_string(r - first) + ")";
    const Eigen::Index v =
        family == RowFamily::EFFORT ? effort_variable(effort_limits, r - first) : -1;
    if (v >= 0) {
      // Rows -L - h <= M_v ddq <= L - h, h the torque at zero acceleration.
      const double needed = -0.5 * (rows.lower[r] + rows.upper[r]);
      name = joint_of(model, v) + " cannot keep its effort limit of " +
             number(effort_limits[v]) + " N m (at zero acceleration it needs " +
             number(needed) + " N m)";
    }
    text += (text.empty() ? "" : "; ") + name;
  }
  return text;
}

}  // namespace kivarno::acceleration
