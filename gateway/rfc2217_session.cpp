#include "gateway/rfc2217_session.h"
