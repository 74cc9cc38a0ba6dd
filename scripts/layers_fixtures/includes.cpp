// Includes of the library above this one, and of the pipeline's private
// header, in each form that the preprocessor reads as an include: the line
// with the name in it is the one flagged.
#include <kestrum/startup/startup.h>     // breach
#  include "kestrum/startup/startup.h"   // breach
	#	include "../startup/startup.h"  // breach
#include"kestrum/startup/startup.h"     // breach
%:include "kestrum/startup/startup.h"    // breach
#include_next <kestrum/startup/startup.h>  // breach
#import "kestrum/startup/startup.h"      // breach
# /* a comment */ include <kestrum/startup/startup.h>  // breach
/* a comment that
   ends here */ #include "kestrum/startup/startup.h"  // breach
#\
include "kestrum/startup/startup.h"  // breach
#include \
    "kestrum/startup/../startup/startup.h"  // breach
#define STARTUP_HEADER "kestrum/startup/startup.h"
#include STARTUP_HEADER  // breach
#include <kestrum/run/pipeline_internal.h>  // breach
#include "pipeline_internal.h"              // breach
