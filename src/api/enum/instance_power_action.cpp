/*
 * Checks a power action's text against the four known ones; a default-constructed, empty action is
 * invalid.
 */
#include "api/enum/instance_power_action.h"

namespace zrv::api::enums {

bool InstancePowerAction::IsValid() const {
  return text_ == InstancePowerActionStart || text_ == InstancePowerActionStop ||
         text_ == InstancePowerActionRestart || text_ == InstancePowerActionKill;
}

}  // namespace zrv::api::enums
