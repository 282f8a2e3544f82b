#pragma once

#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace kelvo::test {

// Waits in a real event loop until done() holds or ms pass, so that the calls a job thread
// makes into the window are carried out at once rather than at a polling interval.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  check.start(5);
  loop.exec();
  return done();
}

}  // namespace kelvo::test
