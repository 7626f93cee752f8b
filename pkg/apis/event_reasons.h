// The reasons of the Kubernetes Events recorded on `Cluster` objects, for operators reading
// `kubectl describe cluster`. The cluster controller records the outcome of each pass; the
// cluster operations record what a step did on the way.
#ifndef PKG_APIS_EVENT_REASONS_H_
#define PKG_APIS_EVENT_REASONS_H_

namespace apis {

// Recorded by the cluster controller.
inline constexpr char kReasonAttached[] = "Attached";
inline constexpr char kReasonAttachFailed[] = "AttachFailed";
inline constexpr char kReasonDetaching[] = "Detaching";
inline constexpr char kReasonDetached[] = "Detached";
inline constexpr char kReasonDetachFailed[] = "DetachFailed";
inline constexpr char kReasonForcedDelete[] = "ForcedDelete";
inline constexpr char kReasonForcedDeleteFailed[] = "ForcedDeleteFailed";
inline constexpr char kReasonFeatureFlagsUnavailable[] = "FeatureFlagsUnavailable";

// Recorded by the cluster operations from within a step.
inline constexpr char kReasonRecordCreated[] = "RecordCreated";
inline constexpr char kReasonManifestApplied[] = "ManifestApplied";
inline constexpr char kReasonPackageInstalled[] = "PackageInstalled";
inline constexpr char kReasonForceDetaching[] = "ForceDetaching";

}  // namespace apis

#endif  // PKG_APIS_EVENT_REASONS_H_
