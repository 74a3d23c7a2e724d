// The program icon and the banner picture, drawn at run time so that the
// program carries no image files.
#pragma once
#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace gwsim {

QIcon ProgramIcon();
QPixmap BannerPixmap(const QSize& size);

}  // namespace gwsim
