// Test-only module for the task classes: reads the revision counter (never
// exposed to Python), creates pose task groups the way the kinematics solver
// does, hands out natively owned tasks as std::shared_ptr the way the solvers
// do, records solve outcomes and reads task velocities the way a solver
// must. Never installed.

#include <memory>
#include <string>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "core_interface/frame_task.hpp"
#include "core_interface/pose_task_group.hpp"
#include "core_interface/robot_model.hpp"
#include "core_interface/task.hpp"

namespace nb = nanobind;

namespace {

// A task owned by native code alone, like one a solver created.
std::shared_ptr<kivarno::Task> native_task;

}  // namespace

NB_MODULE(_kivarno_test_tasks, m) {
  m.def("revision", [](const kivarno::Task &task) { return task.revision(); }, nb::arg("task"));
  m.def(
      "checked_velocity", [](const kivarno::Task &task) { return task.checked_velocity(); },
      nb::arg("task"));

  m.def(
      "make_pose_task_group",
      [](const std::string &name, const std::string &tcp_frame, int base_priority,
         int rotation_priority_offset, bool merged_pose, bool auto_switch,
         kivarno::TaskLayout layout, std::shared_ptr<kivarno::FrameTask> position_task,
         std::shared_ptr<kivarno::FrameTask> orientation_task,
         std::shared_ptr<kivarno::FrameTask> merged_task) {
        return std::make_shared<kivarno::PoseTaskGroup>(
            name, tcp_frame, base_priority, rotation_priority_offset, merged_pose, auto_switch,
            layout, std::move(position_task), std::move(orientation_task),
            std::move(merged_task));
      },
      nb::arg("name"), nb::arg("tcp_frame"), nb::arg("base_priority"),
      nb::arg("rotation_priority_offset"), nb::arg("merged_pose"), nb::arg("auto_switch"),
      nb::arg("layout"), nb::arg("position_task").none(), nb::arg("orientation_task").none(),
      nb::arg("merged_task").none());

  m.def(
      "set_layout",
      [](kivarno::PoseTaskGroup &group, kivarno::TaskLayout layout) { group.set_layout(layout); },
      nb::arg("group"), nb::arg("layout"));

  m.def(
      "create_native_frame_task",
      [](const std::string &name, std::shared_ptr<kivarno::RobotModel> model,
         const std::string &frame_name) {
        native_task = std::make_shared<kivarno::FrameTask>(name, std::move(model), frame_name);
      },
      nb::arg("name"), nb::arg("model"), nb::arg("frame_name"));
  m.def("native_task", []() { return native_task; });
  m.def("drop_native_task", []() { native_task.reset(); });
  // The task holds a Python model: release it while the interpreter runs.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([]() { native_task.reset(); }));

  m.def(
      "record_solve_outcome",
      [](kivarno::Task &task, kivarno::TaskSolveMode mode, bool used_fallback) {
        task.record_solve_outcome(mode, used_fallback);
      },
      nb::arg("task"), nb::arg("mode"), nb::arg("used_fallback"));
}
