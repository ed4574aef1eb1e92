// The joint torques of a step, from the kinematics the solve computed at its
// state. Forward kinematics at (q, dq) has left every joint's transform,
// motion subspace and velocity terms, its placement in its parent and its
// velocity on the solve's data; inverse dynamics then needs only RNEA's
// acceleration and force passes, not the joint transforms, placements and
// velocities again: the two passes are rnea's own steps, the forward one
// without its transform and velocity lines.

#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/visitor.hpp>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {

struct AccelerationAndForceStep
    : pinocchio::fusion::JointUnaryVisitorBase<AccelerationAndForceStep> {
  typedef boost::fusion::vector<const pinocchio::Model &, pinocchio::Data &,
                                const Eigen::VectorXd &>
      ArgsType;

  template <typename JointModel>
  static void algo(const pinocchio::JointModelBase<JointModel> &jmodel,
                   pinocchio::JointDataBase<typename JointModel::JointDataDerived> &jdata,
                   const pinocchio::Model &model, pinocchio::Data &data,
                   const Eigen::VectorXd &ddq) {
    const pinocchio::JointIndex i = jmodel.id();
    const pinocchio::JointIndex parent = model.parents[i];
    data.a_gf[i] = jdata.c() + (data.v[i] ^ jdata.v());
    data.a_gf[i] += jdata.S() * jmodel.JointMappedVelocitySelector(ddq);
    data.a_gf[i] += data.liMi[i].actInv(data.a_gf[parent]);
    model.inertias[i].__mult__(data.v[i], data.h[i]);
    model.inertias[i].__mult__(data.a_gf[i], data.f[i]);
    data.f[i] += data.v[i].cross(data.h[i]);
  }
};

}  // namespace

const Eigen::VectorXd &torques_at_state(const pinocchio::Model &model, pinocchio::Data &data,
                                        const Eigen::VectorXd &ddq) {
  data.tau.setZero();
  data.a_gf[0] = -model.gravity;
  AccelerationAndForceStep::ArgsType forward(model, data, ddq);
  for (pinocchio::JointIndex i = 1; i < static_cast<pinocchio::JointIndex>(model.njoints); ++i)
    AccelerationAndForceStep::run(model.joints[i], data.joints[i], forward);
  using BackwardStep =
      pinocchio::impl::RneaBackwardStep<double, 0, pinocchio::JointCollectionDefaultTpl>;
  BackwardStep::ArgsType backward(model, data);
  for (auto i = static_cast<pinocchio::JointIndex>(model.njoints) - 1; i > 0; --i)
    BackwardStep::run(model.joints[i], data.joints[i], backward);
  data.tau.array() += model.armature.array() * ddq.array();
  return data.tau;
}

}  // namespace kivarno::acceleration
