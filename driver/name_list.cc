#include "name_list.h"

#include <algorithm>
#include <queue>
#include <vector>

#include "control_protocol.h"

namespace {

size_t encodedSize(std::string_view name) {
  return percentEncodedSize(name) + 1;  // and the space before it
}

}  // namespace

// One pass over the store, which keeps no order: a heap holds the smallest
// names that fit, and every name larger than one that did not fit is left
// out, so that the page is the first names in order and the next page takes
// up where it ends.
std::string nameListPage(const VariableStore& store, std::string_view after) {
  std::priority_queue<std::string_view> page;  // the largest on top
  size_t bytes = 0, rest = 0;
  bool left_out = false;
  std::string_view first_left_out;
  store.forEachName([&](std::string_view name) {
    if (name <= after) return;  // every name sorts after the empty one
    if (left_out && name > first_left_out) {
      rest++;
      return;
    }
    page.push(name);
    bytes += encodedSize(name);
    while (bytes > kMaxNameListBytes) {
      std::string_view largest = page.top();
      page.pop();
      bytes -= encodedSize(largest);
      rest++;
      if (!left_out || largest < first_left_out) first_left_out = largest;
      left_out = true;
    }
  });
  std::vector<std::string_view> names;
  names.reserve(page.size());
  for (; !page.empty(); page.pop()) names.push_back(page.top());
  std::string reply = "ok " + std::to_string(store.size()) + " " + std::to_string(rest);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    reply += ' ';
    reply += percentEncode(*it);
  }
  return reply;
}
