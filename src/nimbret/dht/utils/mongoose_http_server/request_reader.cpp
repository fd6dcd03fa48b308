#include "nimbret/dht/utils/mongoose_http_server/request_reader.h"

#include <algorithm>
#include <string_view>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

RequestReader::State RequestReader::fail(int status) {
  failStatus_ = status;
  state_ = State::kFailed;
  headBuf_.clear();
  headBuf_.shrink_to_fit();
  body_.clear();
  body_.shrink_to_fit();
  return state_;
}

RequestReader::State RequestReader::feed(const char* data, std::size_t n) {
  if (state_ == State::kDone) dropped_ += n;
  if (state_ == State::kHead) {
    // While the head arrives the buffer holds at most kMaxHead bytes; one
    // more tells that the head is too long.
    const std::size_t before = headBuf_.size();
    const std::size_t take = std::min(n, kMaxHead + 1 - before);
    headBuf_.append(data, take);
    const std::size_t headLen = head_length(headBuf_);
    // Too long ends it without a reply: no effort is spent on broken requests.
    if (headLen == 0) return headBuf_.size() > kMaxHead ? fail(0) : state_;
    if (headLen > kMaxHead) return fail(0);
    HeadStatus status = parse_head(std::string_view(headBuf_).substr(0, headLen), maxBody_, &head_);
    if (status != HeadStatus::kOk) return fail(status_code(status));
    headBuf_.clear();
    headBuf_.shrink_to_fit();
    state_ = head_.bodyLength == 0 ? State::kDone : State::kBody;
    // The head ended inside this feed (the previous ones held no end), so
    // what follows it here is the body's beginning.
    const std::size_t used = headLen - before;
    data += used;
    n -= used;
    if (state_ == State::kDone) dropped_ += n;
  }
  if (state_ == State::kBody) {
    const std::size_t take = std::min(n, head_.bodyLength - body_.size());
    body_.insert(body_.end(), data, data + take);
    dropped_ += n - take;
    if (body_.size() == head_.bodyLength) {
      body_.shrink_to_fit();  // exactly the announced bytes, so overreads are caught
      state_ = State::kDone;
    }
  }
  return state_;
}

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
