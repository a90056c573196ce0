#include "gateway/pty_front_end.h"

namespace gateway {

class PtyFrontEnd::Impl {
 public:
  std::string path, link;
};

PtyFrontEnd::PtyFrontEnd(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
PtyFrontEnd::~PtyFrontEnd() = default;

std::unique_ptr<PtyFrontEnd> PtyFrontEnd::Start(const std::string&, const std::string&, std::string* error) {
  if (error) *error = "the pty front end is not built yet";
  return nullptr;
}

const std::string& PtyFrontEnd::Path() const { return impl->path; }
const std::string& PtyFrontEnd::LinkPath() const { return impl->link; }
ServerStats PtyFrontEnd::Stats() const { return {}; }

}  // namespace gateway
