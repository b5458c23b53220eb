/*
 * Command handlers for the page's named stores in the data folder and for the SIP password held in
 * the credential store. Each reads its arguments with command_arg and answers the first failure as
 * the reply's error, so later steps run only on complete input. The store handlers need the shared
 * state for its data folder, while the password handlers use only ctx.credentials and so work
 * without it.
 */
#include "app/commands/settings.h"

#include "app/commands/dispatcher.h"
#include "settings/json_store.h"
#include "settings/sip_password.h"

namespace quellion::app {

Reply store_get(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) return std::unexpected(state.error());
  auto name = command_arg<std::string>(inv, "name");
  if (!name) return std::unexpected(name.error());
  return settings::store_get((*state)->data_dir, *name);
}

Reply store_set(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) return std::unexpected(state.error());
  auto name = command_arg<std::string>(inv, "name");
  if (!name) return std::unexpected(name.error());
  auto value = command_arg<Json>(inv, "value");
  if (!value) return std::unexpected(value.error());
  // Null, or where an unreadable stored document was moved before the write, for the page to
  // name it.
  auto written = settings::store_set((*state)->data_dir, *name, *value);
  if (!written) return std::unexpected(written.error());
  if (!*written) return Json(nullptr);
  return Json{{"kept_as", **written}};
}

Reply sip_password_get(const CommandContext& ctx, const Invocation& inv) {
  auto account = command_arg<std::string>(inv, "account");
  if (!account) return std::unexpected(account.error());
  auto password = settings::sip_password_get(*ctx.credentials, *account);
  if (!password) return std::unexpected(password.error());
  // An account with no stored password answers null, not an error.
  return *password ? Json(std::move(**password)) : Json(nullptr);
}

Reply sip_password_set(const CommandContext& ctx, const Invocation& inv) {
  auto account = command_arg<std::string>(inv, "account");
  if (!account) return std::unexpected(account.error());
  // Optional, so a null password reaches sip_password_set as std::nullopt.
  auto password = command_arg<std::optional<std::string>>(inv, "password");
  if (!password) return std::unexpected(password.error());
  return null_reply(settings::sip_password_set(*ctx.credentials, *account, *password));
}

}  // namespace quellion::app
