#include "nimbret/events/EventManager.h"

namespace NIMBRET {
namespace EVENTS {

EventManager* EventManager::_instance = nullptr;

void Event::execute() {
  for (auto& entry : _handlers) entry.second->execute();
}

EventManager* EventManager::Instance() {
  // Deliberately never destroyed: the node's threads may still run while
  // the process exits.
  if (_instance == nullptr) _instance = new EventManager();
  return _instance;
}

Event* EventManager::find(const std::string& name) {
  for (auto& type : _events) {
    if (type.name == name) return type.event.get();
  }
  return nullptr;
}

void EventManager::createEvent(std::string name) {
  if (find(name) != nullptr) return;
  _events.push_back(EventType{std::make_unique<Event>(), std::move(name)});
}

void EventManager::execute(std::string name) {
  Event* event = find(name);
  if (event != nullptr) event->execute();
}

}  // namespace EVENTS
}  // namespace NIMBRET
