#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "account/platform_credential_store.h"
#include "app/app_state.h"
#include "commands/arguments.h"
#include "commands/command_table.h"
#include "core/app_error.h"
#include "core/app_handle.h"

namespace hearthkin {

// A JSON key, spelled where the row is declared.
template <std::size_t N>
struct ArgKey {
  char text[N]{};
  constexpr ArgKey(const char (&key)[N]) { std::copy_n(key, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Where a body's parameters come from: the call and what the shell lends.
struct ArgumentSource {
  const Invoke& invoke;
  CommandContext& ctx;
  ArgReader args;
};

// How a body parameter of type T is taken. Injected ones come from the shell and read no
// key; the others read the next key of the row, in order.
template <class T>
struct Argument;

// A plain argument, read by one of the reader's typed readers.
template <class T, Result<T, std::string> (ArgReader::*Read)(std::string_view) const>
struct ReadArgument {
  static constexpr bool injected = false;
  using Held = T;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view key) {
    return (from.args.*Read)(key);
  }
};

template <>
struct Argument<std::string> : ReadArgument<std::string, &ArgReader::string> {};
// Held as a string, so the view stays valid while the body runs.
template <>
struct Argument<std::string_view> : Argument<std::string> {};
template <>
struct Argument<bool> : ReadArgument<bool, &ArgReader::boolean> {};
template <>
struct Argument<std::optional<std::string>>
    : ReadArgument<std::optional<std::string>, &ArgReader::optional_string> {};

// A record argument, read by its own reader, whose message becomes the inner message.
template <class T, auto Parse>
struct RecordArgument {
  static constexpr bool injected = false;
  using Held = T;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view key) {
    auto value = from.args.value(key);
    if (!value) {
      return fail(std::move(value).error());
    }
    auto record = Parse(**value);
    if (!record) {
      return fail(from.args.error(key, record.error().text()));
    }
    return std::move(record).value();
  }
};

template <>
struct Argument<AppState> {
  static constexpr bool injected = true;
  using Held = AppState*;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view) {
    return state_argument(from.ctx, from.invoke.command);
  }
};

template <>
struct Argument<AppHandle> {
  static constexpr bool injected = true;
  using Held = const AppHandle*;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view) {
    return from.ctx.app;
  }
};

template <>
struct Argument<WindowHandle> {
  static constexpr bool injected = true;
  using Held = WindowHandle*;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view) {
    if (!from.invoke.window) {
      return fail(std::string("runtime error: the calling window is gone"));
    }
    return from.invoke.window.get();
  }
};

// The platform's credential store; it holds no state, so each call makes its own.
template <>
struct Argument<CredentialStore> {
  static constexpr bool injected = true;
  using Held = std::unique_ptr<CredentialStore>;
  static Result<Held, std::string> take(const ArgumentSource&, std::string_view) {
    return platform_credential_store();
  }
};

// What the shell lends beyond the state: the runtime and the configuration writer.
template <>
struct Argument<CommandContext> {
  static constexpr bool injected = true;
  using Held = CommandContext*;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view) {
    return &from.ctx;
  }
};

// For handed-over rows: the body answers through it, exactly once.
template <>
struct Argument<Responder> {
  static constexpr bool injected = true;
  using Held = Responder;
  static Result<Held, std::string> take(const ArgumentSource& from, std::string_view) {
    return from.invoke.respond;
  }
};

// A body's result as the command's answer: an AppError becomes its display text, nothing
// becomes null, and a value becomes JSON (through its to_json where it has one).
inline CommandAnswer answer_of(CommandAnswer answer) {
  return answer;
}

template <class T, class E>
CommandAnswer answer_of(Result<T, E> result) {
  if (!result) {
    if constexpr (std::is_same_v<E, AppError>) {
      return fail(error_message(result.error()));
    } else {
      return fail(std::move(result).error());
    }
  }
  if constexpr (std::is_void_v<T>) {
    return JsonValue(nullptr);
  } else if constexpr (std::is_constructible_v<JsonValue, T>) {
    return JsonValue(std::move(result).value());
  } else {
    return JsonValue(to_json(result.value()));
  }
}

namespace command_row_detail {

template <class Param>
using ArgumentOf = Argument<std::remove_cvref_t<Param>>;

// Objects lent by reference are held through a pointer; values are moved into the body.
template <class Param, class Held>
decltype(auto) pass(Held& held) {
  if constexpr (std::is_lvalue_reference_v<Param> &&
                !std::is_same_v<std::remove_cvref_t<Param>, Held>) {
    return *held;
  } else {
    return std::move(held);
  }
}

// For every parameter, the index of its key among the read (not injected) ones.
template <class... Params>
constexpr std::array<std::size_t, sizeof...(Params)> key_indices() {
  std::array<std::size_t, sizeof...(Params)> indices{};
  constexpr std::array<bool, sizeof...(Params)> injected{ArgumentOf<Params>::injected...};
  std::size_t next = 0;
  for (std::size_t i = 0; i < sizeof...(Params); ++i) {
    indices[i] = next;
    if (!injected[i]) {
      ++next;
    }
  }
  return indices;
}

template <class... Params>
constexpr std::size_t read_count() {
  return (std::size_t{0} + ... + (ArgumentOf<Params>::injected ? 0 : 1));
}

template <class Function>
struct Body;

template <class R, class... Params>
struct Body<R (*)(Params...)> {
  static constexpr std::size_t reads = read_count<Params...>();

  // Takes every argument in parameter order; the first failure is answered and the body
  // does not run.
  template <auto Function, std::size_t Reads>
  static auto run(const ArgumentSource& from, const std::array<std::string_view, Reads>& keys)
      -> std::conditional_t<std::is_void_v<R>, Result<void, std::string>, CommandAnswer> {
    return run_indexed<Function>(from, keys, std::index_sequence_for<Params...>{});
  }

 private:
  template <auto Function, std::size_t Reads, std::size_t... I>
  static auto run_indexed(const ArgumentSource& from,
                          const std::array<std::string_view, Reads>& keys,
                          std::index_sequence<I...>)
      -> std::conditional_t<std::is_void_v<R>, Result<void, std::string>, CommandAnswer> {
    constexpr auto key_of = key_indices<Params...>();
    std::tuple<std::optional<typename ArgumentOf<Params>::Held>...> held;
    std::optional<std::string> failure;
    auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      using Param = std::tuple_element_t<K, std::tuple<Params...>>;
      std::string_view key;
      if constexpr (!ArgumentOf<Param>::injected) {
        key = keys[key_of[K]];
      }
      auto taken = ArgumentOf<Param>::take(from, key);
      if (!taken) {
        failure = std::move(taken).error();
        return false;
      }
      std::get<K>(held).emplace(std::move(taken).value());
      return true;
    };
    if (!(take(std::integral_constant<std::size_t, I>{}) && ...)) {
      return fail(std::move(*failure));
    }
    if constexpr (std::is_void_v<R>) {
      Function(pass<Params>(*std::get<I>(held))...);
      return {};
    } else {
      return answer_of(Function(pass<Params>(*std::get<I>(held))...));
    }
  }
};

template <auto Function, ArgKey... Keys>
auto run_body(const Invoke& invoke, CommandContext& ctx) {
  using Shape = Body<decltype(Function)>;
  static_assert(Shape::reads == sizeof...(Keys), "one key for every argument read from the call");
  const std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};
  return Shape::template run<Function>(
      ArgumentSource{invoke, ctx, {invoke.command, invoke.payload}}, keys);
}

template <auto Function, ArgKey... Keys>
CommandAnswer run_row(const Invoke& invoke, CommandContext& ctx) {
  return run_body<Function, Keys...>(invoke, ctx);
}

// A handed-over body answers through its Responder; an argument failure is answered here.
template <auto Function, ArgKey... Keys>
void hand_over_row(Invoke invoke, CommandContext& ctx) {
  auto taken = run_body<Function, Keys...>(invoke, ctx);
  if (!taken) {
    invoke.respond(fail(std::move(taken).error()));
  }
}

}  // namespace command_row_detail

// A row whose body runs on the calling (main) thread. Keys name the arguments that the
// body reads from the call, in the order of its parameters.
template <auto Function, ArgKey... Keys>
constexpr CommandRow sync_row(std::string_view name) {
  return {name, CommandKind::Sync, command_row_detail::run_row<Function, Keys...>};
}

// A row whose arguments are taken and body run on a worker of the async runtime.
template <auto Function, ArgKey... Keys>
constexpr CommandRow async_row(std::string_view name) {
  return {name, CommandKind::Async, command_row_detail::run_row<Function, Keys...>};
}

// A row whose arguments are taken on the calling thread and whose body, given the
// Responder, answers once its work elsewhere is done.
template <auto Function, ArgKey... Keys>
constexpr CommandRow handed_over_row(std::string_view name) {
  return {name, CommandKind::HandedOver, nullptr,
          command_row_detail::hand_over_row<Function, Keys...>};
}

}  // namespace hearthkin
