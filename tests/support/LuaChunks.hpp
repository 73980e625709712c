// For tests of the functions offered to scripts: a Lua instance with the
// standard libraries and two helpers for its chunks, and runChunk, which runs
// one chunk and gives its result as bytes or its error message.
//
//   show(v)      a value as text; tables with their keys sorted (numbers
//                first), strings quoted with %q: {[1]="a",["k"]=true}
//   shown(...)   all its arguments shown, joined by blanks; "" for none
//
// luaLogTexts drops the times of "lua-log.txt" lines.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lua/ScriptCall.hpp"
#include "Scripting/LuaModded.hpp"

namespace tarnwick::testing {

inline constexpr const char* showHelpers = R"lua(
function show(v)
  if type(v) == 'table' then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b)
      if type(a) == type(b) then return a < b end
      return type(a) == 'number'
    end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = '[' .. show(k) .. ']=' .. show(v[k]) end
    return '{' .. table.concat(parts, ',') .. '}'
  elseif type(v) == 'string' then
    return string.format('%q', v)
  end
  return tostring(v)
end
function shown(...)
  local parts = {}
  for i = 1, select('#', ...) do parts[i] = show((select(i, ...))) end
  return table.concat(parts, ' ')
end
)lua";

// A new instance with the standard libraries, show and shown.
[[nodiscard]] inline std::shared_ptr<LuaInstance> chunkInstance() {
    auto instance = std::make_shared<LuaInstance>(LuaInstance{newState()});
    openLibs(instance->state);
    if (loadString(instance->state, showHelpers) != 0 || pcall(instance->state, 0, 0, 0) != 0) {
        throw std::runtime_error("the show helpers do not load");
    }
    return instance;
}

// The exact bytes of the chunk's first result, or "error: " + the message of its failure.
[[nodiscard]] inline std::string runChunk(LuaInstance& instance, const std::string& chunk) {
    LuaState& state = instance.state;
    const Int top = getTop(state);
    std::string result;
    if (loadString(state, chunk) != 0 || pcall(state, 0, 1, 0) != 0) {
        result = "error: " + toString(state, -1);
    } else {
        result = toByteString(state, -1);
    }
    popValues(state, getTop(state) - top);
    return result;
}

// The texts of Lua-log lines, without their "[...ms] " times.
[[nodiscard]] inline std::vector<std::string> luaLogTexts(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        texts.push_back(line.substr(line.find("] ") + 2));
    }
    return texts;
}

}  // namespace tarnwick::testing
