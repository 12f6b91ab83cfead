// Parameter lists: caller-owned chains of heap copies on the general heap (malloc/free).
// An append either links a complete node (value copy, optional name copy) or changes nothing
// but the failed flag; nothing it allocated outlives a failure.

#include <cstdlib>
#include <cstring>

#include "zelt/params.h"

namespace zelt {
namespace {

char *CopyBytes(const char *text, size_t n) {
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// Length of text, at most limit bytes; a negative limit means no bound.
size_t BoundedLength(const char *text, int limit) {
  return limit < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(limit));
}

void FreeNode(param_node *node) {
  std::free(node->value);
  std::free(node->name);
  std::free(node);
}

int Fail(param_list *list, param_node *node) {
  if (node != nullptr) FreeNode(node);
  list->failed = 1;
  return -1;
}

void LinkAtTail(param_list *list, param_node *node) {
  if (list->head == nullptr) {
    node->position = 1;
    list->head = node;
    list->count = 1;
  } else {
    node->position = list->tail->position + 1;
    list->tail->next = node;
    ++list->count;
  }
  list->tail = node;
}

int Append(param_list *list, const char *value, const char *name, int limit) {
  if (list == nullptr) return -1;
  if (limit > ZELT_PARAM_MAX_VALUE) limit = ZELT_PARAM_MAX_VALUE;
  auto *node = static_cast<param_node *>(std::calloc(1, sizeof(param_node)));
  if (node == nullptr) return Fail(list, nullptr);
  if (value == nullptr) value = "";
  node->value = CopyBytes(value, BoundedLength(value, limit));
  if (node->value == nullptr) return Fail(list, node);
  node->limit = limit;
  if (name != nullptr) {
    node->name = CopyBytes(name, std::strlen(name));
    if (node->name == nullptr) return Fail(list, node);
  }
  LinkAtTail(list, node);
  return 0;
}

}  // namespace
}  // namespace zelt

extern "C" {

int zelt_add_func_param_value_add(param_list *list, const char *value, const char *name,
                                  int limit) {
  return zelt::Append(list, value, name, limit);
}

int zelt_add_func_param_value(param_list *list, const char *value, const char * /*ignored*/,
                              int limit) {
  return zelt::Append(list, value, nullptr, limit);
}

int zelt_add_func_param(param_list *list, const char *value, int limit) {
  return zelt::Append(list, value, nullptr, limit);
}

void zelt_free_func_params(param_list *list) {
  if (list == nullptr || list->head == nullptr) return;
  param_node *node = list->head;
  while (node != nullptr) {
    param_node *next = node->next;
    zelt::FreeNode(node);
    node = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

}  // extern "C"
