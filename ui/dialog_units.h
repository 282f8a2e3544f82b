#pragma once

#include <QFont>
#include <QRect>

// Converts a rectangle in dialog units of a font (x: a quarter of the average character width,
// y: an eighth of the line height) to pixels.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  QRect ToPixels(int x, int y, int width, int height) const;
  int X(int units) const { return units * base_x_ / 4; }
  int Y(int units) const { return units * base_y_ / 8; }

 private:
  int base_x_;
  int base_y_;
};
