// The one place that includes the GL loader; every GL-using file includes this.
#pragma once
#include <GL/glew.h>
