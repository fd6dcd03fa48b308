#include <iostream>

#include "app/App.h"
#include "nimbret/utils/utils.h"

int main(int argc, char** argv) {
  try {
    NIMBRET::DHT::App app(argc, argv);
  } catch (const NIMBRET::UTILS::Exception& e) {
    // A settings error ends start-up before any node exists.
    std::cerr << "nimbret-dht: settings.conf: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
