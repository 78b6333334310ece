#pragma once
// Dimensions and structural constants. Many constants are single-precision
// numbers widened to double; the doubles below are the values used, never the
// nominal ones.

namespace lsm {

inline constexpr int nk = 11;    // own-capital points (on kgrid)
inline constexpr int nK = 11;    // aggregate-capital points (on kgrid)
inline constexpr int nu = 5;     // unemployment-rate points
inline constexpr int nz = 7;     // productivity states
inline constexpr int nT = 2001;  // length of the productivity path

inline constexpr double beta = 0.9959999918937683;  // 0.996 in single precision
inline constexpr double delta = 0.004;
inline constexpr double grossreturn = 0.996;  // 1 - delta, as the double 0.996
inline constexpr double alpha = 0.4;
inline constexpr double srate = 0.034;
inline constexpr double survival = 0.966;              // 1 - srate
inline constexpr double amatch = 0.44999998807907104;  // 0.45 in single precision
inline constexpr double etass = 0.72;                  // bargaining weight, double
inline constexpr double oneminusetass = 0.28;          // 1 - 0.72, double
inline constexpr double etaexp = 0.7200000286102295;   // 0.72 in single precision
inline constexpr double findexp = 0.2799999713897705;  // 1 - 0.7200000286102295
inline constexpr double fillexp = -0.7200000286102295;
inline constexpr double invfillexp = 1.3888888336994052;  // 1 / 0.7200000286102295
inline constexpr double brate = 0.4;
inline constexpr double rhoz = 0.9490000009536743;      // 0.949 in single precision
inline constexpr double sigmae = 0.006500000134110451;  // 0.0065 in single precision

// Half-widths of the unemployment-rate grid (0.07 and 0.03 in single precision).
inline constexpr double uratehalfwidth_rigid = 0.07000000029802322;
inline constexpr double uratehalfwidth_bargained = 0.029999999329447746;
inline constexpr double kgridhalfwidth = 50.0;

// Bargaining form of the free-entry condition.
inline constexpr double bargfindweight = 0.32399999141693114;  // 0.72 * amatch
inline constexpr double bargfillweight = 0.1259999966621399;   // 0.28 * amatch

// Household problem.
inline constexpr double cfloor = 1e-10;
inline constexpr double topmargin = 1e-10;
inline constexpr double goldlong = 0.6180340051651001;   // 0.618034 in single precision
inline constexpr double goldshort = 0.3819659948348999;  // 0.381966 in single precision
inline constexpr double goldtol = 1e-6;

// Loop controls.
inline constexpr double tolQ = 1e-5;
inline constexpr int maxiterQ = 500;
inline constexpr double tolteta = 1e-5;
inline constexpr int maxiterteta = 100000;
inline constexpr double tolV = 1e-4;
inline constexpr int maxiterV = 10000;
inline constexpr int progressperiod = 200;

// Simulation.
inline constexpr int nsim = 2000;
inline constexpr int firstwritten = 501;

}  // namespace lsm
