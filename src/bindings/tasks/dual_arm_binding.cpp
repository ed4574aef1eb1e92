// Dual-arm values (grasp divergence, ECTS configuration) and the ECTS and
// rotation functions.

#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/absolute_frame_task.hpp"
#include "core_interface/dual_arm.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// GraspDivergenceDiagnostic gets no constructor, so Python only obtains instances from
// get_grasp_divergence, and both of its fields are read-only.
void bind_dual_arm_values(nb::module_ &m) {
  using GraspDivergenceDiagnostic = AbsoluteFrameTask::GraspDivergenceDiagnostic;
  nb::class_<GraspDivergenceDiagnostic>(m, "GraspDivergenceDiagnostic")
      .def_ro("linear_m", &GraspDivergenceDiagnostic::linear_m)
      .def_ro("angular_rad", &GraspDivergenceDiagnostic::angular_rad);

  // ECTSConfig can be default-constructed from Python and both fields are writable, so a config
  // can be built by hand instead of through map_ects_mode.
  nb::class_<ECTSConfig>(m, "ECTSConfig", "Configuration for ECTS coordination mode")
      .def(nb::init<>())
      .def_rw("alpha", &ECTSConfig::alpha, "Coordination ratio [0,1]")
      .def_rw("coordinated", &ECTSConfig::coordinated, "Whether arms are coordinated");
}

// These are bound as module-level functions, so calling them needs no task instance.
void bind_dual_arm_functions(nb::module_ &m) {
  // The string caster included above lets the mode name arrive as a plain Python str.
  m.def("map_ects_mode", &map_ects_mode, nb::arg("mode"),
        "Map a named coordination mode to ECTSConfig.\n"
        "\n"
        "Supported modes: orthogonal, serial_left, serial_right, parallel, blended");
  m.def("map_ects_mode_blended", &map_ects_mode_blended, nb::arg("ratio"),
        "Map a blended coordination mode with custom ratio");
  m.def("compute_absolute_frame", &compute_absolute_frame, nb::arg("T_1"), nb::arg("T_2"),
        nb::arg("alpha"), "Compute the ECTS absolute frame from two end-effector poses");
  m.def("compute_relative_frame", &compute_relative_frame, nb::arg("T_1"), nb::arg("T_2"),
        "Compute the ECTS relative frame T_1.inverse() * T_2");
  m.def("rotation_from_rpy", &rotation_from_rpy, nb::arg("roll"), nb::arg("pitch"),
        nb::arg("yaw"), "Create rotation matrix from roll-pitch-yaw angles");
}

}  // namespace kivarno::bindings
