#include "zrv/images.h"

#include <optional>
#include <string>
#include <vector>

#include "api/images.h"
#include "zrv/utils.h"

// g++ 12 sees the coroutine frame's sized operator delete paired with its operator new after
// inlining and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
  auto nodeId = requiredParam<std::string>(request, "node_id");
  if (!nodeId) co_return errorResult(nodeId.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto images = co_await api::ListImagesByNode(*client, *nodeId);
  if (!images) co_return errorResult(images.error());
  co_return NewToolResultJSON(getImagesResult{std::move(*images)});
}

}  // namespace zrv::tools
