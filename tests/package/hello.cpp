#include <glyphcam/toolkit.h>

struct Hello : ofSimpleApp {
    void update() override { ofBackground(20, 20, 40); }
    void draw() override { ofRect(mousePosX - 40, mousePosY - 30, 80, 60); }
};
int main() {
    ofSetupOpenGL(640, 480, 0);
    ofRunApp(new Hello());
}
