/*
 * Offers one node's image list as a tool: GetImages pairs the tool's schema with handleGetImages,
 * which passes the id on to the API call and wraps the list that comes back in a record.
 */
#include "zrv/images.h"

#include <optional>
#include <string>
#include <vector>

#include "api/images.h"
#include "zrv/utils.h"

namespace zrv::tools {

struct getImagesResult {
  std::optional<std::vector<api::ImageList>> Images;
};

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::getImagesResult> {
  static constexpr auto fields =
      std::make_tuple(Field("images", &zrv::tools::getImagesResult::Images));
};

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> GetImages() {
  return {
      mcp::NewTool(
          "get_images",
          {
              mcp::WithDescription("Retrieve images for instance deployment on a specific node"),
              mcp::WithToolAnnotation({.Title = "Get Images", .ReadOnlyHint = true}),
              mcp::WithString("node_id", {mcp::Required(),
                                          mcp::Description("Unique node id (format: node-<xxx>)")}),
          }),
      handleGetImages};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetImages(mcp::RequestContext ctx,
                                                         mcp::CallToolRequest request) {
  // The name "node_id" is declared in the schema above and looked up here, so both must change
  // together. The lambda turns the bare list into an object with a single "images" key.
  return callWithId(std::move(ctx), std::move(request), "node_id", api::ListImagesByNode,
                    [](auto list) { return getImagesResult{std::move(list)}; });
}

}  // namespace zrv::tools
