#pragma once

// PostureTask: pulls the configuration towards a reference posture.
//
// Error: e = difference(q, q_reference) (velocity space, nv rows), the
// tangent that carries the current configuration to the reference; rows of
// joints outside the controlled list, or whose joint mask entry is 0, read 0,
// and each row is scaled by its joint weight (error and Jacobian alike).
//
// The controlled joint indices are velocity-space indices; an empty list
// controls every velocity variable except those of a floating-base root. An
// empty joint mask or weight vector means all ones; otherwise it has nv
// entries (checked when the task is evaluated). The target starts at the
// configuration the model had when the task was built.
//
// setTargetConfiguration declares a new posture command: it sets both the
// target and the reference. setReferenceConfiguration only moves the
// reference the task regularizes towards.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class PostureTask : public Task {
 public:
  PostureTask(const std::string &name, std::shared_ptr<RobotModel> model, int priority = 10,
              double weight = 0.1);
  PostureTask(const std::string &name, std::shared_ptr<RobotModel> model,
              const std::vector<int> &controlled_joint_indices, int priority = 10,
              double weight = 0.1);

  void update(const RobotModel &model) override;
  // The state update() would read from a model at configuration q (nq
  // entries), for a solver that evaluated the task there itself.
  void record_configuration(const Eigen::VectorXd &q) { current_configuration_ = q; }
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override;
  TaskType get_type() const override { return TaskType::POSTURE; }
  void write_error(Eigen::Ref<Eigen::VectorXd> error) const override;
  void write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const override;

  // Configurations have nq finite entries; a floating-base quaternion (or a
  // continuous joint's cos/sin pair) is normalised and must not be zero.
  void setTargetConfiguration(const Eigen::VectorXd &q_target);
  void setReferenceConfiguration(const Eigen::VectorXd &q_reference);
  // One value per controlled joint, in the order of the controlled list; each
  // controlled joint must have one velocity variable (revolute, prismatic or
  // continuous, whose value is its angle).
  void setControlledJointTargets(const Eigen::VectorXd &target_values);
  void setControlledJointIndices(const std::vector<int> &indices);
  // One finite, non-negative weight per controlled joint.
  void setControlledJointWeights(const Eigen::VectorXd &weights);

  void setJointMask(const Eigen::VectorXd &mask) {
    if (change_test::store_if_changed(joint_mask_, mask)) note_target_change();
  }
  void setJointWeights(const Eigen::VectorXd &weights) {
    if (change_test::store_if_changed(joint_weights_, weights)) note_target_change();
  }

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const Eigen::VectorXd &target_configuration() const { return target_configuration_; }
  const Eigen::VectorXd &reference_configuration() const { return reference_configuration_; }
  const std::vector<int> &controlled_joint_indices() const { return controlled_joint_indices_; }
  const Eigen::VectorXd &joint_mask() const { return joint_mask_; }
  const Eigen::VectorXd &joint_weights() const { return joint_weights_; }

 private:
  // The controlled list with an empty list spelled out.
  std::vector<int> effective_controlled_indices() const;
  // Per velocity row: 0 for rows the task leaves alone, else the joint
  // weight; written into row_scale_ (sized once) and returned.
  const Eigen::VectorXd &row_scale() const;
  Eigen::VectorXd checked_configuration(const Eigen::VectorXd &q, const char *what) const;

  std::shared_ptr<RobotModel> model_;
  Eigen::VectorXd target_configuration_;
  Eigen::VectorXd reference_configuration_;
  std::vector<int> controlled_joint_indices_;
  Eigen::VectorXd joint_mask_;
  Eigen::VectorXd joint_weights_;
  // Configuration at the last update.
  Eigen::VectorXd current_configuration_;
  mutable Eigen::VectorXd row_scale_;
  mutable Eigen::MatrixXd difference_jacobian_;
};

}  // namespace kivarno
