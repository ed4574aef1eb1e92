"""Fields of the acceleration solver's value types, in registration order.

Writable types: (name, kind, default). Read-only types: (name, kind).

Kinds: text, float, int32, flag, size, vec (dynamic 1-D), vec2, vec3, vec6,
mat (dynamic 2-D), mat44, opt_mat44, opt_vec, opt_float, bool_list,
int_list, enum:<Enumeration> (default the member name), record:<Class>
(default a fresh <Class>), opt_record:<Class>, records:<Class> (lists of
records).
"""

GEOMETRIC_POLICY_DEFAULT = "GeometricConstraintAccelerationPolicy"

ZEROS6 = [0.0] * 6
ONES6 = [1.0] * 6

WRITABLE = {
    "CollisionGeometryPair": [
        ("geometry_a", "text", ""),
        ("geometry_b", "text", ""),
    ],
    "CollisionPairMinimumDistance": [
        ("pair", "record:CollisionGeometryPair", None),
        ("min_distance", "float", 0.0),
    ],
    "CollisionConstraintDefinition": [
        ("min_distance", "float", 0.05),
        ("include_pairs", "records:CollisionGeometryPair", []),
        ("exclude_pairs", "records:CollisionGeometryPair", []),
        ("pair_minimum_distances", "records:CollisionPairMinimumDistance", []),
    ],
    "ComSupportPolygonConstraintDefinition": [
        ("support_polygon", "mat", (0, 0)),
        ("margin", "float", 0.0),
        ("frame_name", "text", "world"),
        ("proximity_fraction", "float", 0.0),
    ],
    "RelativePoseConstraintDefinition": [
        ("frame_a", "text", ""),
        ("frame_b", "text", ""),
        ("lower_bounds", "vec6", ZEROS6),
        ("upper_bounds", "vec6", ZEROS6),
        ("axis_mask", "vec6", ONES6),
    ],
    "TightPointConstraintDefinition": [
        ("frame_name", "text", ""),
        ("target_point", "vec3", [0.0] * 3),
        ("position_epsilon", "float", 1e-05),
        ("axis_mask", "vec3", [1.0] * 3),
    ],
    "TightFramePoseConstraintDefinition": [
        ("frame_name", "text", ""),
        ("target_pose", "mat44", "identity"),
        ("position_epsilon", "float", 1e-05),
        ("orientation_epsilon", "float", 0.0001),
        ("axis_mask", "vec6", ONES6),
    ],
    "TorsoPoseBoundDefinition": [
        ("frame_name", "text", ""),
        ("reference_pose", "opt_mat44", None),
        ("lower_bounds", "vec6", ZEROS6),
        ("upper_bounds", "vec6", ZEROS6),
        ("axis_mask", "vec6", ONES6),
    ],
    "AffineAccelerationConstraint": [
        ("source_id", "text", ""),
        ("coefficient_matrix", "mat", (0, 0)),
        ("affine_bias", "vec", []),
        ("lower_bounds", "vec", []),
        ("upper_bounds", "vec", []),
        ("lower_bound_active", "bool_list", []),
        ("upper_bound_active", "bool_list", []),
    ],
    "TaskAccelerationBounds": [
        ("source_id", "text", ""),
        ("task_name", "text", ""),
        ("lower_bounds", "vec", []),
        ("upper_bounds", "vec", []),
        ("lower_bound_active", "bool_list", []),
        ("upper_bound_active", "bool_list", []),
    ],
    "CentroidalMomentumRateObjective": [
        ("source_id", "text", ""),
        ("h_target", "vec", []),
        ("hdot_feedforward", "vec", ZEROS6),
        ("proportional_gain", "float", 0.0),
        ("axis_mask", "bool_list", []),
        ("priority", "int32", 0),
        ("solve_mode", "enum:TaskSolveMode", "SCALE"),
        ("allow_min_error_fallback", "flag", False),
    ],
    "CentroidalMomentumRateBounds": [
        ("source_id", "text", ""),
        ("lower_bounds", "vec", []),
        ("upper_bounds", "vec", []),
        ("axis_mask", "bool_list", []),
        ("lower_bound_active", "bool_list", []),
        ("upper_bound_active", "bool_list", []),
    ],
    "GeneralizedAccelerationAllocation": [
        ("metric_diagonal", "vec", []),
        ("reference_acceleration", "vec", []),
    ],
    "EffortConstraintOptions": [
        ("limits_override", "opt_vec", None),
        ("margin_fraction", "float", 0.0),
    ],
    "ContactAccelerationConstraint": [
        ("source_id", "text", ""),
        ("frame_name", "text", ""),
        ("type", "enum:ContactType", "RIGID_CONTACT"),
    ],
    "GeometricConstraintAccelerationPolicy": [
        ("rate_limits", "vec", [1.0] * 3),
        ("acceleration_limits", "vec", [1.0] * 3),
        ("lower_braking_accelerations", "vec", [1.0] * 3),
        ("upper_braking_accelerations", "vec", [1.0] * 3),
    ],
    "ComSupportPolygonAccelerationPolicy": [
        ("rate_limit", "float", 0.4),
        ("acceleration_limit", "float", 0.1),
        ("braking_acceleration", "float", 0.1),
        ("boundary_epsilon", "float", 1e-4),
        ("outside_recovery_scale", "float", 0.2),
        ("outside_min_recovery_speed", "float", 0.01),
        ("outside_policy", "enum:ComSupportPolygonOutsidePolicy", "RECOVER_NON_WORSENING"),
    ],
    "ComSupportPolygonAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:ComSupportPolygonConstraintDefinition", None),
        ("policy", "record:ComSupportPolygonAccelerationPolicy", None),
    ],
    "CapturePointAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:ComSupportPolygonConstraintDefinition", None),
        ("omega", "opt_float", None),
    ],
    "ZmpAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:ComSupportPolygonConstraintDefinition", None),
        ("fz_min", "float", 1.0),
    ],
    "TightPointAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:TightPointConstraintDefinition", None),
        ("policy", "record:GeometricConstraintAccelerationPolicy", None),
    ],
    "TightFramePoseAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:TightFramePoseConstraintDefinition", None),
        ("policy", "record:GeometricConstraintAccelerationPolicy", None),
    ],
    "RelativePoseAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:RelativePoseConstraintDefinition", None),
        ("policy", "record:GeometricConstraintAccelerationPolicy", None),
    ],
    "TorsoPoseBoundAccelerationConstraint": [
        ("source_id", "text", ""),
        ("definition", "record:TorsoPoseBoundDefinition", None),
        ("policy", "record:GeometricConstraintAccelerationPolicy", None),
    ],
    "AccelerationSolveOptions": [
        ("acceleration_limits_override", "opt_vec", None),
        ("apply_velocity_limits", "flag", True),
        ("apply_position_limits", "flag", True),
        ("allow_state_box_task_fallback", "flag", True),
        ("collect_task_diagnostics", "flag", True),
        ("generalized_acceleration_allocation", "opt_record:GeneralizedAccelerationAllocation", None),
        ("effort_constraints", "opt_record:EffortConstraintOptions", None),
        ("affine_constraints", "records:AffineAccelerationConstraint", []),
        ("frozen_next_velocity_constraints", "records:FrozenNextVelocityConstraint", []),
        ("task_acceleration_bounds", "records:TaskAccelerationBounds", []),
        ("centroidal_momentum_rate_objectives", "records:CentroidalMomentumRateObjective", []),
        ("centroidal_momentum_rate_bounds", "records:CentroidalMomentumRateBounds", []),
        ("contact_acceleration_constraints", "records:ContactAccelerationConstraint", []),
        ("tight_point_constraints", "records:TightPointAccelerationConstraint", []),
        ("tight_frame_pose_constraints", "records:TightFramePoseAccelerationConstraint", []),
        ("relative_pose_constraints", "records:RelativePoseAccelerationConstraint", []),
        ("torso_pose_bound_constraints", "records:TorsoPoseBoundAccelerationConstraint", []),
        ("com_support_polygon_constraints", "records:ComSupportPolygonAccelerationConstraint", []),
        ("capture_point_constraints", "records:CapturePointAccelerationConstraint", []),
        ("zmp_constraints", "records:ZmpAccelerationConstraint", []),
        ("zero_acceleration_joint_indices", "int_list", []),
        ("zero_next_velocity_joint_indices", "int_list", []),
        ("fixed_current_position_joint_indices", "int_list", []),
    ],
    "VelocityCollisionLiftOptions": [
        ("validation_substeps", "int32", 1),
    ],
    "CollisionConstraintAccelerationPolicy": [
        ("proximity_activation_enabled", "flag", True),
        ("activation_margin", "float", 0.05),
        ("maximum_approach_rate", "float", 0.4),
        ("maximum_inward_acceleration", "float", 0.1),
        ("minimum_braking_acceleration", "float", 0.1),
        ("outside_policy", "enum:CollisionConstraintOutsidePolicy", "RECOVER_NON_WORSENING"),
        ("recovery_scale", "float", 0.2),
        ("minimum_recovery_rate", "float", 0.01),
        ("maximum_recovery_rate", "float", 0.15),
    ],
    "AccelerationTaskReference": [
        ("desired_velocity", "vec", []),
        ("desired_acceleration", "vec", []),
        ("proportional_gain", "float", 1.0),
        ("derivative_gain", "float", 1.0),
    ],
}
WRITABLE["FrozenNextVelocityConstraint"] = WRITABLE["AffineAccelerationConstraint"]

READ_ONLY = {
    "AccelerationTaskDiagnostics": [
        ("task_name", "text"), ("reference_acceleration", "vec"), ("jacobian_bias", "vec"),
        ("achieved_acceleration", "vec"), ("residual", "vec"), ("scale", "float"),
        ("effective_mode", "enum:TaskSolveMode"), ("used_min_error_fallback", "flag"),
    ],
    "AccelerationAllocationDiagnostics": [
        ("applied", "flag"), ("physical_metric_diagonal", "vec"), ("reference_acceleration", "vec"),
        ("weighted_physical_residual", "vec"), ("objective_value", "float"),
    ],
    "CentroidalMomentumRateDiagnostics": [
        ("source_id", "text"), ("target_momentum", "vec"), ("reference_momentum_rate", "vec"),
        ("current_momentum", "vec"), ("bias_momentum_rate", "vec"),
        ("achieved_momentum_rate", "vec"), ("residual", "vec"), ("selected_axes", "bool_list"),
        ("scale", "float"), ("effective_mode", "enum:TaskSolveMode"),
        ("used_min_error_fallback", "flag"),
    ],
    "CapturePointAccelerationDiagnostics": [
        ("source_id", "text"), ("predicted_point_xy", "vec2"), ("half_plane_slacks", "vec"),
        ("min_slack", "float"), ("frozen_omega", "float"), ("postvalidated", "flag"),
    ],
    "ZmpAccelerationDiagnostics": [
        ("source_id", "text"), ("predicted_point_xy", "vec2"), ("half_plane_slacks", "vec"),
        ("min_slack", "float"), ("force_z", "float"), ("postvalidated", "flag"),
    ],
    "AccelerationAnalyticCollisionPairDiagnostics": [
        ("pair_index", "size"), ("pair_key", "text"), ("object_a", "text"), ("object_b", "text"),
        ("regime", "enum:AccelerationCollisionRegime"), ("minimum_distance", "float"),
        ("current_signed_distance", "float"), ("current_signed_distance_lower_bound", "float"),
        ("current_signed_distance_upper_bound", "float"), ("current_rate_lower_bound", "float"),
        ("current_rate_upper_bound", "float"), ("endpoint_signed_distance_lower_bound", "float"),
        ("lowest_path_signed_distance_lower_bound", "float"),
        ("state_rate_shaping_active", "flag"), ("braking_witness_required", "flag"),
        ("step_certified", "flag"),
    ],
    "AccelerationSolverResult": [
        ("preprocessing_time_ms", "float"), ("backend_computation_time_ms", "float"),
        ("postprocessing_time_ms", "float"), ("joint_accelerations", "vec"),
        ("joint_velocities_next", "vec"), ("q_solution", "vec"),
        ("acceleration_limits_applied", "flag"), ("state_box_task_fallback_applied", "flag"),
        ("saturated_acceleration_indices", "int_list"), ("saturated_velocity_indices", "int_list"),
        ("saturated_position_indices", "int_list"), ("predicted_torques", "vec"),
        ("effort_limits_applied", "flag"), ("saturated_effort_indices", "int_list"),
        ("task_diagnostics", "records:AccelerationTaskDiagnostics"),
        ("allocation_diagnostics", "record:AccelerationAllocationDiagnostics"),
        ("centroidal_momentum_rate_diagnostics", "records:CentroidalMomentumRateDiagnostics"),
        ("capture_point_diagnostics", "records:CapturePointAccelerationDiagnostics"),
        ("zmp_diagnostics", "records:ZmpAccelerationDiagnostics"),
        ("velocity_collision_lift_applied", "flag"), ("collision_endpoint_validated", "flag"),
        ("collision_step_certified", "flag"),
    ] + [(f"collision_validation_{n}", "size") for n in (
        "samples", "allowed_pairs", "pairs_checked", "exact_queries", "initial_exact_queries",
        "sample_exact_queries", "conservative_checks", "conservative_certified_pairs",
        "kinematics_updates", "geometry_updates")] + [
        ("collision_validation_initial_certificate_reused", "flag"),
        ("collision_lift_pairs_considered", "size"), ("collision_lift_row_pairs", "size"),
        ("collision_lift_row_exact_queries", "size"),
        ("native_collision_constraint_applied", "flag"),
        ("native_collision_diagnostics", "records:AccelerationAnalyticCollisionPairDiagnostics"),
        ("native_collision_pair_evaluations", "size"),
        ("native_collision_path_visited_nodes", "size"),
        ("native_collision_certified_intervals", "size"),
    ],
    "AccelerationSolverCapabilities": [(f"supports_{n}", "flag") for n in (
        "fixed_base_scalar_joints", "floating_base", "scale_elastic", "collision_constraints",
        "analytic_sphere_collision_constraints", "effort_constraints",
        "fixed_base_contact_kinematics", "tight_point_constraints",
        "tight_frame_pose_constraints", "relative_pose_constraints",
        "torso_pose_bound_constraints", "com_support_polygon_constraints",
        "fixed_base_capture_point_constraints", "fixed_base_zmp_constraints",
        "fixed_base_centroidal_momentum_rate_objective",
        "fixed_base_centroidal_momentum_rate_bounds", "floating_base_centroidal_momentum_rate",
        "velocity_collision_lift", "dynamic_contact", "dynamic_balance")],
}

# The names bind_acceleration_solver registers, in order (37 classes and
# enumerations, the solver last).
REGISTRATION_ORDER = [
    "CollisionGeometryPair", "CollisionPairMinimumDistance", "CollisionConstraintDefinition",
    "ComSupportPolygonConstraintDefinition", "RelativePoseConstraintDefinition",
    "TightPointConstraintDefinition", "TightFramePoseConstraintDefinition",
    "TorsoPoseBoundDefinition", "ComSupportPolygonOutsidePolicy",
    "CollisionConstraintOutsidePolicy", "AccelerationCollisionRegime",
    "AffineAccelerationConstraint", "FrozenNextVelocityConstraint", "TaskAccelerationBounds",
    "CentroidalMomentumRateObjective", "CentroidalMomentumRateBounds",
    "GeneralizedAccelerationAllocation", "EffortConstraintOptions",
    "ContactAccelerationConstraint", "GeometricConstraintAccelerationPolicy",
    "ComSupportPolygonAccelerationPolicy", "ComSupportPolygonAccelerationConstraint",
    "CapturePointAccelerationConstraint", "ZmpAccelerationConstraint",
    "TightPointAccelerationConstraint", "TightFramePoseAccelerationConstraint",
    "RelativePoseAccelerationConstraint", "TorsoPoseBoundAccelerationConstraint",
    "AccelerationSolveOptions", "VelocityCollisionLiftOptions",
    "CollisionConstraintAccelerationPolicy", "AccelerationTaskReference",
    "AccelerationTaskDiagnostics", "AccelerationAllocationDiagnostics",
    "CentroidalMomentumRateDiagnostics", "CapturePointAccelerationDiagnostics",
    "ZmpAccelerationDiagnostics", "AccelerationAnalyticCollisionPairDiagnostics",
    "AccelerationSolverResult", "AccelerationSolverCapabilities", "AccelerationSolver",
]

CLASS_DOCSTRINGS = {
    "CentroidalMomentumRateObjective": "Fixed-base physical hdot objective: Ag*ddq + dAg*dq.",
    "CentroidalMomentumRateBounds": "Selected-axis hard bounds on physical centroidal momentum rate.",
    "CapturePointAccelerationConstraint": "Predicted capture-point polygon constraint with per-solve frozen omega.",
    "ZmpAccelerationConstraint": "Physical centroidal-rate ZMP polygon rows with a positive Fz gate.",
}

PROPERTY_DOCSTRINGS = {
    ("AccelerationSolveOptions", "allow_state_box_task_fallback"): "Allow an explicit MIN_ERROR fallback when the compatible state box requires nonzero braking acceleration.",
    ("AccelerationSolveOptions", "collect_task_diagnostics"): "Retain rich per-task acceleration diagnostics. Disable in latency-sensitive loops that only require scales and errors.",
}
