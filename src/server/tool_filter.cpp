/*
 * Decides which catalogue tools a server offers and which of those a single request sees. Both
 * steps walk one process-wide catalogue built from the tool table: the settings give an immutable
 * set of names held by the filter, and the request's headers can only take names away from that
 * set. Tool and set names are compared exactly, so case matters.
 */
#include "server/tool_filter.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "util/header_set.h"
#include "zrv/tools.h"

namespace zrv::server {
namespace {

using tools::ToolSet;

// Matched by FindSet for both settings and headers. The fault text in FromSettings spells these
// names out again, so a change here needs the same change there.
constexpr std::array<std::pair<std::string_view, ToolSet>, 5> kSetNames = {{
    {"organization", ToolSet::kOrganization},
    {"user", ToolSet::kUser},
    {"cluster", ToolSet::kCluster},
    {"node", ToolSet::kNode},
    {"instance", ToolSet::kInstance},
}};

struct CatalogueEntry {
  std::string name;
  ToolSet set;
  bool readOnly;
};

// The catalogue's names, sets and hints, in registration order.
const std::vector<CatalogueEntry>& Catalogue() {
  // Built on first use, once even when threads race, and never changed afterwards; the pointers
  // FindTool returns therefore stay valid.
  static const std::vector<CatalogueEntry> catalogue = [] {
    std::vector<CatalogueEntry> out;
    for (const auto& def : tools::AllTools()) {
      // A tool without the hint counts as one that may change the platform, so read-only
      // selections leave it out.
      out.push_back({def.tool.Name, def.set, def.tool.Annotations.ReadOnlyHint.value_or(false)});
    }
    return out;
  }();
  return catalogue;
}

const CatalogueEntry* FindTool(std::string_view name) {
  for (const auto& entry : Catalogue()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::optional<ToolSet> FindSet(std::string_view name) {
  for (const auto& [set_name, set] : kSetNames) {
    if (set_name == name) return set;
  }
  return std::nullopt;
}

// Every value of a header, as one comma-separated list.
std::vector<std::string> HeaderList(const std::vector<std::string>* values) {
  std::vector<std::string> items;
  if (!values) return items;
  for (const auto& value : *values) {
    for (auto& item : config::SplitList(value)) items.push_back(std::move(item));
  }
  return items;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

ToolFilter::ToolFilter() {
  mcp::ToolNames all;
  for (const auto& entry : Catalogue()) all.insert(entry.name);
  offered_ = std::make_shared<const mcp::ToolNames>(std::move(all));
}

std::expected<ToolFilter, util::Error> ToolFilter::FromSettings(
    const config::AppConfig::Exposure& settings) {
  std::vector<std::string> faults;
  std::vector<ToolSet> sets;
  // Three cases: given sets are taken as named; with single tools but no sets, no set is selected;
  // with neither, every set is. TOOLS=x alone thus offers just x, while TOOLSETS=node with TOOLS=x
  // offers the node tools and x.
  if (settings.Toolsets) {
    for (const auto& name : *settings.Toolsets) {
      if (auto set = FindSet(name)) {
        sets.push_back(*set);
      } else {
        faults.push_back("TOOLSETS names an unknown tool set: " + name +
                         " (tool sets: organization, user, cluster, node, instance)");
      }
    }
  } else if (!settings.Tools) {
    for (const auto& [name, set] : kSetNames) sets.push_back(set);
  }
  auto checkTools = [&](const std::vector<std::string>& names, const char* variable) {
    for (const auto& name : names) {
      if (!FindTool(name))
        faults.push_back(std::string(variable) + " names an unknown tool: " + name);
    }
  };
  const std::vector<std::string> none;
  const auto& single = settings.Tools ? *settings.Tools : none;
  checkTools(single, "TOOLS");
  checkTools(settings.ExcludeTools, "EXCLUDE_TOOLS");
  // Faults from all three variables are gathered first, so one failed start reports them together.
  if (!faults.empty()) return std::unexpected(config::validationError(faults));

  mcp::ToolNames offered;
  for (const auto& entry : Catalogue()) {
    const bool selected = std::find(sets.begin(), sets.end(), entry.set) != sets.end() ||
                          Contains(single, entry.name);
    // Exclusion is tested after selection and so wins even over a tool named singly; ReadOnly then
    // drops what is left without the hint.
    if (!selected || Contains(settings.ExcludeTools, entry.name)) continue;
    if (settings.ReadOnly && !entry.readOnly) continue;
    offered.insert(entry.name);
  }
  ToolFilter filter;
  filter.offered_ = std::make_shared<const mcp::ToolNames>(std::move(offered));
  return filter;
}

bool ToolFilter::Offers(std::string_view tool) const { return offered_->contains(tool); }

mcp::ToolNarrowing ToolFilter::Narrowing() const {
  // The returned function shares ownership of the offered set, so it stays usable after the filter
  // is gone.
  return
      [offered = offered_](const util::HeaderSet& header) -> std::shared_ptr<const mcp::ToolNames> {
        const auto* readOnlyValues = header.Values("X-Mcp-Readonly");
        const auto* setValues = header.Values("X-Mcp-Toolsets");
        const auto* toolValues = header.Values("X-Mcp-Tools");
        // Null means the request asked for no narrowing; an empty set, by contrast, means that
        // nothing is left to offer.
        if (!readOnlyValues && !setValues && !toolValues) return nullptr;
        // Only a value that plainly says false leaves every tool; anything else keeps the safe
        // side.
        bool readOnly = false;
        if (readOnlyValues) {
          for (const auto& value : *readOnlyValues) {
            auto items = config::SplitList(value);
            // A value must hold exactly one item to count as a boolean: "false, false" splits into
            // two, does not parse and so turns read-only on. With repeated headers, one such value
            // is enough.
            auto parsed = items.size() == 1 ? config::ParseBool(items.front()) : std::nullopt;
            if (!parsed || *parsed) readOnly = true;
          }
        }
        // Judged by the header's presence, not its content: a header that names nothing known
        // still restricts, and leaves no tool.
        const bool bySet = setValues || toolValues;
        const auto setNames = HeaderList(setValues);
        const auto toolNames = HeaderList(toolValues);
        auto narrowed = std::make_shared<mcp::ToolNames>();
        for (const auto& entry : Catalogue()) {
          if (!offered->contains(entry.name)) continue;
          if (readOnly && !entry.readOnly) continue;
          if (bySet) {
            bool named = Contains(toolNames, entry.name);
            // An unknown set name gives an empty optional, which equals no entry's set.
            for (const auto& name : setNames) named = named || FindSet(name) == entry.set;
            if (!named) continue;
          }
          narrowed->insert(entry.name);
        }
        return narrowed;
      };
}

bool ChangesPlatform(std::string_view tool) {
  // A name missing from the catalogue gives false, the same answer as for a read-only tool.
  const auto* entry = FindTool(tool);
  return entry && !entry->readOnly;
}

}  // namespace zrv::server
