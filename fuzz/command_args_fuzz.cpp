// libFuzzer target: argument bodies of editor commands (the JSON text the
// front end sends) taken apart by the argument extraction.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "editor/commands/command.hpp"
#include "fuzz/fuzz_util.hpp"

// Reads eight differently typed arguments from one body made of the input; an ArgError counts as a
// normal refusal, while any other exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik::commands;
  const Body body = Body::json(std::string(tavik::fuzz::json_input(data, size)));
  Args args("fuzz_command", body);
  // Catching around each call lets a refused "id" still be followed by "posX" and the rest.
  auto attempt = [](auto&& fn) {
    try {
      fn();
    } catch (const ArgError&) {
    }
  };
  // Values are discarded, so a wrongly converted one goes unnoticed here.
  attempt([&] { (void)args.get<std::string>("id"); });
  attempt([&] { (void)args.get<std::optional<std::string>>("name"); });
  attempt([&] { (void)args.get<std::uint32_t>("posX"); });
  attempt([&] { (void)args.get<std::optional<float>>("gain"); });
  attempt([&] { (void)args.get<bool>("on"); });
  attempt([&] { (void)args.get<std::vector<std::string>>("ids"); });
  attempt([&] { (void)args.get<std::pair<std::uint32_t, std::uint32_t>>("cell"); });
  attempt([&] { (void)args.get<nlohmann::json>("meta"); });
  return 0;
}
