// Process-wide registry of named events. An object subscribes one of its
// member functions to an event; firing the event calls every subscriber in
// the order of subscription. Nothing is ever removed.
//
// The registry takes no lock: it is created and used on the main thread
// during start-up, before the node's other threads exist.
#ifndef NIMBRET_EVENTS_EVENTMANAGER_H
#define NIMBRET_EVENTS_EVENTMANAGER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NIMBRET {
namespace EVENTS {

class EventHandlerBase {
 public:
  virtual ~EventHandlerBase() = default;
  virtual void execute() = 0;
};

template <class Class>
class EventHandler : public EventHandlerBase {
 public:
  typedef void (Class::*_fptr)();

  EventHandler(Class* obj, _fptr func) : object(obj), function(func) {}
  void execute() override { (object->*function)(); }

 private:
  Class* object;  // not owned
  _fptr function;
};

typedef std::map<int, std::unique_ptr<EventHandlerBase>> EventHandlerMap;

class Event {
 public:
  template <class Class>
  void addListener(Class* obj, void (Class::*func)()) {
    _handlers[_count] = std::make_unique<EventHandler<Class>>(obj, func);
    ++_count;
  }

  // Runs every handler in ascending order of id, that is, of subscription.
  void execute();

 private:
  EventHandlerMap _handlers;
  int _count = 0;
};

class EventManager {
 public:
  // The one registry, created on first use and never destroyed.
  static EventManager* Instance();

  // Creates an empty event unless one of that name exists already.
  void createEvent(std::string name);

  // False, and nothing changes, when no event of that name exists.
  template <class Class>
  bool subscribe(std::string name, Class* obj, void (Class::*func)()) {
    Event* event = find(name);
    if (event == nullptr) return false;
    event->addListener(obj, func);
    return true;
  }

  // Fires the named event; an unknown name does nothing.
  void execute(std::string name);

 private:
  struct EventType {
    std::unique_ptr<Event> event;
    std::string name;
  };

  EventManager() = default;
  Event* find(const std::string& name);

  std::vector<EventType> _events;
  static EventManager* _instance;
};

}  // namespace EVENTS
}  // namespace NIMBRET

#endif  // NIMBRET_EVENTS_EVENTMANAGER_H
