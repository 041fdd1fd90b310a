// Build step: the start page shows the application icon 88 px square, and the engine would
// otherwise decode the whole 1,024 px image and scale it down on every start. This writes
// copies at the sizes the page offers in its srcset, each made once here, from the one
// source image.
//
//   kf_icon_scale <source.png> <output.png> <size>
#include <QImage>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kf_icon_scale <source.png> <output.png> <size>\n");
        return 1;
    }
    const int size = std::atoi(argv[3]);
    QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull() || size <= 0) {
        std::fprintf(stderr, "kf_icon_scale: cannot read %s or bad size %s\n", argv[1], argv[3]);
        return 1;
    }
    // Averaged with alpha premultiplied, so the transparent corners do not darken the edge.
    const QImage scaled = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                              .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32);
    if (!scaled.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "kf_icon_scale: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
