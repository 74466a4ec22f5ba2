// The HTTP application: routes, cross-origin layer, home page and test print.
#pragma once
