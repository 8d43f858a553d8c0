# quorvel_dev_updater_key_refusal(<out>)
# Sets <out> to why this build may not carry the development updater key, or to "" when it may.
# Only a build with the test hooks on (which is no build for users) or an explicit
# QUORVEL_ALLOW_DEV_UPDATER_KEY may: the key's secret half lies unencrypted in build/dev-keys, so
# a shipped build that trusted it would install whatever a developer's machine signs. The build
# type is no guide: distribution packaging often sets none.
function(quorvel_dev_updater_key_refusal out)
  if(QUORVEL_TEST_HOOKS OR QUORVEL_ALLOW_DEV_UPDATER_KEY)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out}
        "A build without the test hooks needs the deployment's updater key: set QUORVEL_UPDATER_PUBKEY (or QUORVEL_ALLOW_DEV_UPDATER_KEY=ON for a local build that trusts the development key)."
        PARENT_SCOPE)
  endif()
endfunction()
