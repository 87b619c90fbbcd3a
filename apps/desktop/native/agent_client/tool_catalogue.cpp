// The local tool catalogue. Schemas carry only type, properties and required (left out when
// nothing is required); property schemas only their type, plus the enum of the shell argument.
#include "agent_client/tool_catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace quarrin {
namespace {

// One property of a generated input schema: its name and the JSON type name written as its "type".
struct Property {
  const char* name;
  const char* type;
};

// Builds a catalogue entry whose schema is {"type":"object","properties":{...}} plus "required";
// for search_files that is properties query (string) and limit (integer) and "required":["query"].
// A property name given twice keeps the later type, because props[name] overwrites.
ToolDefinition entry(const char* name, const char* description, std::initializer_list<Property> properties,
                     std::initializer_list<const char*> required) {
  Json props = Json::object();
  for (const auto& p : properties) props[p.name] = Json{{"type", p.type}};
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  // With an empty required list the key is left out rather than written as an empty array, as for
  // list_directory, git_status and git_diff.
  if (required.size() != 0) {
    Json list = Json::array();
    for (const char* r : required) list.push_back(r);
    schema["required"] = std::move(list);
  }
  return ToolDefinition{name, description, std::move(schema)};
}

}  // namespace

std::vector<ToolDefinition> tool_definitions() {
  std::vector<ToolDefinition> tools;
  // Ten entries are pushed below, so this one reservation holds them all.
  tools.reserve(10);
  tools.push_back(entry("list_directory", "List entries in a project directory.",
                        {{"path", "string"}, {"maxEntries", "integer"}}, {}));
  tools.push_back(entry("search_files", "Search project file names.",
                        {{"query", "string"}, {"limit", "integer"}}, {"query"}));
  tools.push_back(entry("search_text", "Search text content with a string or regular expression.",
                        {{"query", "string"}, {"limit", "integer"}}, {"query"}));
  tools.push_back(entry("read_file", "Read a UTF-8 file segment relative to the project root.",
                        {{"path", "string"}, {"offset", "integer"}, {"limit", "integer"}}, {"path"}));
  tools.push_back(entry("write_file", "Create or replace a UTF-8 project file after local approval.",
                        {{"path", "string"}, {"content", "string"}}, {"path", "content"}));
  tools.push_back(entry("apply_patch", "Apply an exact unified diff to one project file after local approval.",
                        {{"path", "string"}, {"patch", "string"}}, {"path", "patch"}));
  tools.push_back(entry("git_status", "Read concise Git repository status.", {}, {}));
  tools.push_back(entry("git_diff", "Read unstaged Git diff.", {}, {}));
  // Built apart from the others so that the enum can be added to its shell property before it is
  // moved into the list.
  auto shell = entry("shell", "Run a command inside the project after local risk approval.",
                     {{"command", "string"}, {"shell", "string"}, {"cwd", "string"}, {"timeoutSeconds", "integer"}},
                     {"command"});
  // The "shell" property already exists from entry(), so this only adds the enum beside its
  // "type".
  shell.input_schema["properties"]["shell"]["enum"] = Json::array({"powershell", "cmd", "bash"});
  tools.push_back(std::move(shell));
  tools.push_back(entry("read_skill", "Read an enabled SKILL.md file inside the project.", {{"path", "string"}},
                        {"path"}));
  return tools;
}

// Copies the entry and hands the copy to the moving overload, so the caller's definition stays as
// it was.
Json tool_definition_to_value(const ToolDefinition& definition) {
  return tool_definition_to_value(ToolDefinition(definition));
}

// Moves the strings and schema out; the caller must not read the definition's fields afterwards.
Json tool_definition_to_value(ToolDefinition&& definition) {
  Json value = Json::object();
  value["name"] = std::move(definition.name);
  value["description"] = std::move(definition.description);
  value["inputSchema"] = std::move(definition.input_schema);
  return value;
}

}  // namespace quarrin
