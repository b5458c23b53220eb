#pragma once

namespace quellion::framework {
class Builder;
}

namespace quellion::app {
// Registers the framework's plug-ins in their fixed order.
void register_plugins(framework::Builder& builder);
}  // namespace quellion::app
