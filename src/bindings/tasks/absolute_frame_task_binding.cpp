// AbsoluteFrameTask: weighted absolute frame of two arms.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/absolute_frame_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Binds AbsoluteFrameTask as a subclass of the Task binding, so Python accepts it wherever a Task
// is expected; bind_tasks calls bind_task_base before this function.
void bind_absolute_frame_task(nb::module_ &m) {
  // Constructor defaults are alpha 0.5, priority 0 and weight 1.0, and the model is taken as a
  // shared_ptr, so the task and Python share ownership of the RobotModel. get_grasp_divergence
  // uses reference_internal, so Python receives a view into the task that keeps the task alive
  // rather than a copy; its GraspDivergenceDiagnostic type is registered later by
  // bind_dual_arm_values, which is enough because nanobind looks up the type when the call is
  // made.
  nb::class_<AbsoluteFrameTask, Task>(m, "AbsoluteFrameTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::string &,
                    const std::string &, double, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("frame_a"), nb::arg("frame_b"),
           nb::arg("alpha") = 0.5, nb::arg("priority") = 0, nb::arg("weight") = 1.0,
           "Create an absolute frame task (weighted average of two frames)")
      .def("set_target_pose", &AbsoluteFrameTask::setTargetPose, nb::arg("position"),
           nb::arg("rotation"), "Set target absolute pose (position + orientation)")
      .def("set_alpha", &AbsoluteFrameTask::setAlpha, nb::arg("alpha"),
           "Set coordination ratio [0,1]")
      .def("get_alpha", &AbsoluteFrameTask::getAlpha, "Get coordination ratio")
      .def("set_position_mask", &AbsoluteFrameTask::setPositionMask, nb::arg("mask"),
           "Set position mask")
      .def("set_orientation_mask", &AbsoluteFrameTask::setOrientationMask, nb::arg("mask"),
           "Set orientation mask")
      .def("set_tcp_offsets", &AbsoluteFrameTask::setTcpOffsets, nb::arg("offset_a"),
           nb::arg("offset_b"), "Set virtual TCP offsets (4x4 matrices)")
      .def("set_object_center_frame", &AbsoluteFrameTask::setObjectCenterFrame,
           nb::arg("object_frame"),
           "Auto-compute TCP offsets so both virtual TCPs coincide at object_frame")
      .def("calibrate_grasp_offsets", &AbsoluteFrameTask::calibrate_grasp_offsets,
           nb::arg("T_L_FK"), nb::arg("T_R_FK"),
           "Calibrate rigid arm-to-object offsets from the current task pose")
      .def("set_target_from_arm_targets", &AbsoluteFrameTask::set_target_from_arm_targets,
           nb::arg("T_L_target"), nb::arg("T_R_target"),
           "Map calibrated per-arm targets to this absolute task target")
      .def("get_grasp_divergence", &AbsoluteFrameTask::get_grasp_divergence,
           nb::rv_policy::reference_internal, "Last left/right implied object-pose divergence")
      .def_prop_ro("grasp_offsets_calibrated", &AbsoluteFrameTask::grasp_offsets_calibrated,
                   "Whether grasp offsets have been calibrated")
      .def_prop_ro(
          "current_position",
          [](AbsoluteFrameTask &task) -> Eigen::Vector3d & { return task.current_position(); },
          "Current absolute position")
      .def_prop_ro(
          "current_orientation",
          [](AbsoluteFrameTask &task) -> Eigen::Matrix3d & {
            // Returns a reference, which def_prop_ro exposes as an array view tied to the task, so
            // Python sees later updates of the stored orientation instead of a snapshot;
            // current_position behaves the same way.
            return task.current_orientation();
          },
          "Current absolute orientation")
      .def_prop_ro("frame_a", &AbsoluteFrameTask::frame_a, "Frame A name")
      .def_prop_ro("frame_b", &AbsoluteFrameTask::frame_b, "Frame B name");
}

}  // namespace kivarno::bindings
