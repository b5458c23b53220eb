// Where recordings go, opening that folder, and saving one recording.
#pragma once

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

Reply recordings_folder(const CommandContext& ctx, const Invocation& inv);
Reply open_recordings(const CommandContext& ctx, const Invocation& inv);
Reply save_recording(const CommandContext& ctx, const Invocation& inv);

}  // namespace quellion::app
