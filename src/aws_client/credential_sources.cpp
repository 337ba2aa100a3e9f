/*
 * Fetch implementations for the credential sources. Only the static source, and the default chain
 * through its remote member, can return credentials. The sources whose protocol is not spoken fail
 * with kProviderNotAvailableCode, the refused endpoint fails with its stored reason, and disabled
 * instance metadata fails with "EC2MetadataError".
 */
#include "aws_client/credential_sources.h"

#include "aws_client/errors.h"

namespace aws {

namespace {

core::Result<FetchedCredentials> not_available(std::string_view what) {
  return core::fail<FetchedCredentials>(coded_error(
      std::string(kProviderNotAvailableCode),
      "fetching credentials from " + std::string(what) + " is not supported by this build"));
}

}  // namespace

core::Result<FetchedCredentials> StaticSource::fetch() {
  if (!value_.usable()) {
    return core::fail<FetchedCredentials>(
        coded_error("EmptyStaticCreds", "static credentials are empty"));
  }
  return {{value_, std::nullopt}, {}};
}

core::Result<FetchedCredentials> WebIdentitySource::fetch() {
  return not_available("a web identity token (AssumeRoleWithWebIdentity)");
}

core::Result<FetchedCredentials> AssumeRoleSource::fetch() {
  return not_available("an assumed role (AssumeRole)");
}

core::Result<FetchedCredentials> ProcessSource::fetch() {
  return not_available("a credential process");
}

core::Result<FetchedCredentials> ContainerSource::fetch() {
  return not_available("the container credentials endpoint");
}

core::Result<FetchedCredentials> RefusedEndpointSource::fetch() {
  return core::fail<FetchedCredentials>(coded_error("CredentialsEndpointError", reason_));
}

core::Result<FetchedCredentials> InstanceMetadataSource::fetch() {
  // The disabled check comes first, so a disabled service reports its own code instead of the
  // not-available one.
  if (disabled_) {
    return core::fail<FetchedCredentials>(
        coded_error("EC2MetadataError",
                    "access to the instance metadata service is disabled by "
                    "AWS_EC2_METADATA_DISABLED"));
  }
  return not_available("the instance metadata service");
}

core::Result<FetchedCredentials> DefaultChainSource::fetch() {
  auto r = remote_->fetch();
  // A successful fetch whose credentials are not usable is treated as a failure, and in every
  // failing case the remote's own error is replaced by the chain's error.
  if (r.ok() && r.value.value.usable()) return r;
  return core::fail<FetchedCredentials>(no_credential_providers());
}

core::Error no_credential_providers() {
  return coded_error(
      "NoCredentialProviders",
      "no valid providers in chain. Deprecated.\n"
      "\tFor verbose messaging, switch on the client's verbose credential chain errors setting.");
}

}  // namespace aws
