#pragma once
// Start and stop of the media layer that camera capture runs on.
//
// Each grabber starts the layer when it is made; the runner's exit hook stops
// it. Both do nothing in the state they would lead to. When the layer cannot
// start, the process prints two lines and ends with status 0.

void initializeQuicktime();
void closeQuicktime();
