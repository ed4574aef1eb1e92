// TaskTarget: a named pose target with gains, built from a 4x4 homogeneous
// matrix or from SE3 transforms.

#include <string>
#include <utility>

#include <pinocchio/spatial/se3.hpp>

#include "core_interface/task_target.hpp"
#include "module/field_accessors.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

// Builds a TaskTarget by default-constructing it and then assigning the name, the pose and the two
// gains. Every other member, including the secondary pose, its flag and both priority tolerances,
// keeps the value given by TaskTarget's own initialisation. All three Python construction paths go
// through here, so they fill these four fields the same way.
TaskTarget make_task_target(std::string task_name, const Eigen::Matrix4d &target_pose,
                            double position_gain, double orientation_gain) {
  TaskTarget target;
  target.task_name = std::move(task_name);
  target.target_pose = target_pose;
  target.position_gain = position_gain;
  target.orientation_gain = orientation_gain;
  return target;
}

}  // namespace

void bind_task_target(nb::module_ &m) {
  using T = TaskTarget;
  nb::class_<T> cls(m, "TaskTarget",
                    "Per-task target and gains for multi-task solve_position_step()");
  cls.def(nb::init<>())
      .def(
          "__init__",
          [](T *self, std::string task_name, const Eigen::Matrix4d &target_pose,
             double position_gain, double orientation_gain) {
            // nanobind hands __init__ storage that is not yet constructed, so the target is built
            // in place with placement new rather than assigned. Both gains default to 1.0 when
            // omitted.
            new (self) T(make_task_target(std::move(task_name), target_pose, position_gain,
                                          orientation_gain));
          },
          "task_name"_a, "target_pose"_a, "position_gain"_a = 1.0, "orientation_gain"_a = 1.0)
      .def_static(
          "from_se3",
          [](std::string task_name, pinocchio::SE3 target_pose, double position_gain,
             double orientation_gain) {
            // The SE3 is turned into the 4x4 homogeneous matrix that target_pose stores. This
            // yields the same record as the matrix constructor called with that matrix.
            return make_task_target(std::move(task_name), target_pose.toHomogeneousMatrix(),
                                    position_gain, orientation_gain);
          },
          "task_name"_a, "target_pose"_a, "position_gain"_a = 1.0, "orientation_gain"_a = 1.0)
      .def_static(
          "from_se3_pair",
          [](std::string task_name, pinocchio::SE3 target_pose,
             pinocchio::SE3 secondary_target_pose, double position_gain,
             double orientation_gain) {
            T target = make_task_target(std::move(task_name), target_pose.toHomogeneousMatrix(),
                                        position_gain, orientation_gain);
            // The pair form is the only constructor here that fills secondary_target_pose, and it
            // sets has_secondary_target_pose in the same step. The other two paths leave both at
            // their defaults.
            target.secondary_target_pose = secondary_target_pose.toHomogeneousMatrix();
            target.has_secondary_target_pose = true;
            return target;
          },
          "task_name"_a, "target_pose"_a, "secondary_target_pose"_a, "position_gain"_a = 1.0,
          "orientation_gain"_a = 1.0);

  // Fields are registered after the constructors. The first four Python attribute names match the
  // keyword names the constructors accept, as does secondary_target_pose, so a value read from an
  // attribute can be passed back under the same name.
  option_fields(cls)
      .text("task_name", &T::task_name)
      .fixed_view("target_pose", &T::target_pose)
      .fixed_view("secondary_target_pose", &T::secondary_target_pose)
      .number("position_gain", &T::position_gain)
      .number("orientation_gain", &T::orientation_gain)
      .flag("has_secondary_target_pose", &T::has_secondary_target_pose)
      .number("priority_position_tolerance", &T::priority_position_tolerance,
              "Admissible protected-task position error for an acceleration-aware finite-step "
              "viability row; <=0 keeps only the default final candidate guard")
      .number("priority_orientation_tolerance", &T::priority_orientation_tolerance,
              "Admissible protected-task orientation error for an acceleration-aware "
              "finite-step viability row; <=0 keeps only the default final candidate guard");
}

}  // namespace kivarno::bindings
